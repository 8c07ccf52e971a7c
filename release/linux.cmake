# The Linux download: the program, its udev rule, its guide and checksums in
# one .tar.gz, under a folder named as the archive.
#
# One download per processor, named as device owners see it (uname -m for
# x86_64, Debian's architecture names for ARM). RELEASE_COMPUTERS is the
# guide's paragraph on the computers it is for; the kernel named there is
# the oldest that the static C library runs on (glibc's floor for the
# processor).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(RELEASE_ARCHITECTURE x86_64)
  set(RELEASE_COMPUTERS [[
This download is for a 64-bit PC or laptop with an Intel or AMD
processor (x86-64). The program runs there on any Linux with kernel 3.2
or later, whatever the distribution: it is one file that needs no other
libraries. ARM computers, such as the Raspberry Pi, have downloads of
their own: see "WHICH DOWNLOAD IS FOR YOUR COMPUTER" below.]])
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(RELEASE_ARCHITECTURE arm64)
  set(RELEASE_COMPUTERS [[
This download is for a 64-bit ARM computer (arm64): a Raspberry Pi 3,
4 or 5 with the 64-bit Raspberry Pi OS, or another ARM computer with a
64-bit Linux. The program runs there on any Linux with kernel 3.7 or
later, whatever the distribution: it is one file that needs no other
libraries. See "WHICH DOWNLOAD IS FOR YOUR COMPUTER" below to be sure.]])
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # Debian's armhf: ARMv7 or later with hardware floating point, so not the
  # ARMv6 of the first Raspberry Pi and Pi Zero.
  set(RELEASE_ARCHITECTURE armhf)
  set(RELEASE_COMPUTERS [[
This download is for a 32-bit ARM computer (armhf): a Raspberry Pi 2,
3, 4 or 5, or a Zero 2, with the 32-bit Raspberry Pi OS, or another ARM
computer (ARMv7 or later) with a 32-bit Linux. The program runs there
on any Linux with kernel 3.2 or later, whatever the distribution: it is
one file that needs no other libraries. See "WHICH DOWNLOAD IS FOR YOUR
COMPUTER" below to be sure.]])
else()
  message(FATAL_ERROR "No Linux download is named for the processor ${CMAKE_SYSTEM_PROCESSOR}: "
                      "the release knows x86_64, aarch64 and arm")
endif()
set(RELEASE_DOWNLOAD_PREFIX "${RELEASE_LINUX_DOWNLOAD_PREFIX}")
set(RELEASE_FOLDER "${RELEASE_DOWNLOAD_PREFIX}${RELEASE_ARCHITECTURE}")
set(RELEASE_ARCHIVE "${CMAKE_CURRENT_BINARY_DIR}/${RELEASE_FOLDER}.tar.gz")
# The tests of the download (tests/release) look for it under these names.
set(RELEASE_ARCHITECTURE "${RELEASE_ARCHITECTURE}" PARENT_SCOPE)
set(RELEASE_FOLDER "${RELEASE_FOLDER}" PARENT_SCOPE)

include(deb.cmake)

set(_guide "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
configure_file(README_linux.txt.in "${_guide}" @ONLY NEWLINE_STYLE UNIX)

# Made afresh on every request, so the archive always holds the program as built now.
add_custom_target(release
  COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_linux_release.py"
          --program "$<TARGET_FILE:updater_linux>" --strip "${CMAKE_STRIP}"
          --rule "${CMAKE_CURRENT_SOURCE_DIR}/70-zrm-updater.rules" --guide "${_guide}"
          --source-dir "${PROJECT_SOURCE_DIR}" --staging "${CMAKE_CURRENT_BINARY_DIR}/staging"
          --archive "${RELEASE_ARCHIVE}" ${_standin} ${_placeholder_address}
  BYPRODUCTS "${RELEASE_ARCHIVE}"
  COMMENT "Making ${RELEASE_ARCHIVE}"
  VERBATIM)
add_dependencies(release updater_linux)

# The Debian package, then the signed checksums of both downloads.
release_deb_package(release "${CMAKE_CURRENT_BINARY_DIR}/staging/${RELEASE_FOLDER}/ZRM362_374_386_398_Updater"
                    "${CMAKE_CURRENT_SOURCE_DIR}/70-zrm-updater.rules" "${_guide}")
release_signed_sums(release "${CMAKE_CURRENT_BINARY_DIR}" "${RELEASE_ARCHIVE}" ${RELEASE_DEB})
