# The Linux download: the program, its udev rule, its guide and checksums in
# one .tar.gz, under a folder named as the archive.
set(RELEASE_FOLDER "ZRM362_374_386_398_Updater-${PROJECT_VERSION}-linux-x86_64")
set(RELEASE_ARCHIVE "${CMAKE_CURRENT_BINARY_DIR}/${RELEASE_FOLDER}.tar.gz")
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(WARNING "The Linux download is named for x86-64, but this build makes a program for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

include(deb.cmake)

set(_guide "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
configure_file(README_linux.txt.in "${_guide}" @ONLY NEWLINE_STYLE UNIX)

# Made afresh on every request, so the archive always holds the program as built now.
add_custom_target(release
  COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_linux_release.py"
          --program "$<TARGET_FILE:updater_linux>" --strip "${CMAKE_STRIP}"
          --rule "${CMAKE_CURRENT_SOURCE_DIR}/70-zrm-updater.rules" --guide "${_guide}"
          --source-dir "${PROJECT_SOURCE_DIR}" --staging "${CMAKE_CURRENT_BINARY_DIR}/staging"
          --archive "${RELEASE_ARCHIVE}" ${_standin}
  BYPRODUCTS "${RELEASE_ARCHIVE}"
  COMMENT "Making ${RELEASE_ARCHIVE}"
  VERBATIM)
add_dependencies(release updater_linux)

# The Debian package, then the signed checksums of both downloads.
release_deb_package(release "${CMAKE_CURRENT_BINARY_DIR}/staging/${RELEASE_FOLDER}/ZRM362_374_386_398_Updater"
                    "${CMAKE_CURRENT_SOURCE_DIR}/70-zrm-updater.rules" "${_guide}")
release_signed_sums(release "${CMAKE_CURRENT_BINARY_DIR}" "${RELEASE_ARCHIVE}" ${RELEASE_DEB})
