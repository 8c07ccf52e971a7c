# Cross build for 32-bit Windows with Debian's MinGW-w64 (i686), run through Wine.
#
# The posix thread variant is chosen because GoogleTest needs std::mutex,
# which GCC 12's win32 variant lacks. Its libwinpthread is linked statically
# by -static, so the exe still imports only Windows system DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_TRIPLE i686-w64-mingw32)

find_program(MINGW_CC  NAMES ${MINGW_TRIPLE}-gcc-posix ${MINGW_TRIPLE}-gcc)
find_program(MINGW_CXX NAMES ${MINGW_TRIPLE}-g++-posix ${MINGW_TRIPLE}-g++)
find_program(MINGW_RC  NAMES ${MINGW_TRIPLE}-windres)
if(NOT MINGW_CC OR NOT MINGW_CXX OR NOT MINGW_RC)
  message(FATAL_ERROR
    "The ${MINGW_TRIPLE} cross compiler was not found "
    "(gcc: ${MINGW_CC}, g++: ${MINGW_CXX}, windres: ${MINGW_RC}). "
    "On Debian install it with: apt-get install g++-mingw-w64-i686")
endif()

set(CMAKE_C_COMPILER   ${MINGW_CC})
set(CMAKE_CXX_COMPILER ${MINGW_CXX})
set(CMAKE_RC_COMPILER  ${MINGW_RC})

# Look for libraries and headers in the MinGW sysroot only, programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained exe: no libgcc/libstdc++ DLLs next to it.
# No PE timestamp, so two builds of the same source are byte-identical.
# ASLR and DEP: the relocations stay in the image (.reloc) so the loader can
# move it; binutils 2.40 does this by default, the flags say so on purpose.
set(_mingw_link_flags
  "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp -Wl,--dynamicbase,--nxcompat -Wl,--enable-reloc-section")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${_mingw_link_flags}")
# Release programs ship without symbols.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_mingw_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_mingw_link_flags}")

# windres emits a COFF object; target it explicitly at 32-bit.
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386")

find_program(WINE_PROGRAM NAMES wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
