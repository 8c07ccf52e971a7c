# What the two ARM Linux toolchain files share: Debian's cross compiler for
# LINUX_CROSS_TRIPLE, its sysroot, and qemu-user to run what it builds.
#
# Set before including: LINUX_CROSS_TRIPLE, LINUX_CROSS_PROCESSOR,
# LINUX_CROSS_PACKAGE (the compiler's Debian package) and LINUX_CROSS_QEMU
# (the qemu-user program for the target).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LINUX_CROSS_PROCESSOR})

find_program(LINUX_CROSS_CC  NAMES ${LINUX_CROSS_TRIPLE}-gcc)
find_program(LINUX_CROSS_CXX NAMES ${LINUX_CROSS_TRIPLE}-g++)
if(NOT LINUX_CROSS_CC OR NOT LINUX_CROSS_CXX)
  message(FATAL_ERROR
    "The ${LINUX_CROSS_TRIPLE} cross compiler was not found "
    "(gcc: ${LINUX_CROSS_CC}, g++: ${LINUX_CROSS_CXX}). "
    "On Debian install it with: apt-get install ${LINUX_CROSS_PACKAGE}")
endif()
set(CMAKE_C_COMPILER   ${LINUX_CROSS_CC})
set(CMAKE_CXX_COMPILER ${LINUX_CROSS_CXX})

# Debian's cross compilers keep the target's C library and headers here.
set(LINUX_CROSS_SYSROOT /usr/${LINUX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${LINUX_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build's programs (the image converter, the tests) run under qemu-user;
# the test programs are linked dynamically, so it loads the target's shared
# libraries from the sysroot. This machine needs no binfmt_misc for it, but
# a program run this way that starts another target program must start it
# through the emulator too.
find_program(LINUX_CROSS_EMULATOR NAMES ${LINUX_CROSS_QEMU})
if(NOT LINUX_CROSS_EMULATOR)
  message(FATAL_ERROR
    "${LINUX_CROSS_QEMU}, which runs the ${LINUX_CROSS_PROCESSOR} programs the build makes and tests, "
    "was not found. On Debian install it with: apt-get install qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${LINUX_CROSS_EMULATOR} -L ${LINUX_CROSS_SYSROOT})
