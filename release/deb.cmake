# The Debian package of the Linux program, for the architecture the build
# makes the program for: release_deb_package(TARGET) has TARGET make it
# after the download, from the same stripped program, rule and guide.
set(RELEASE_DEB_PACKAGE zrm-updater)
# A command's name as Debian names them: small letters, no underscores; the
# same as the package's and the rule's.
set(RELEASE_DEB_COMMAND zrm-updater)
set(RELEASE_DEB_MAINTAINER "ZRM362/374/386/398 updater maintainers <zrm-updater@example.com>" CACHE STRING
    "Maintainer field of the Debian package: the supplier's name and mail address")
set(RELEASE_DEB_COPYRIGHT "the supplier of the ZRM362/374/386/398 devices" CACHE STRING
    "Copyright holder of the program, for the Debian package's copyright file")

# The Debian architecture of what the compiler makes, from its target triple.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine OUTPUT_VARIABLE _deb_triple
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _deb_status)
set(RELEASE_DEB_ARCHITECTURE "")
if(_deb_status EQUAL 0)
  if(_deb_triple MATCHES "^x86_64-.*linux-gnu$")
    set(RELEASE_DEB_ARCHITECTURE amd64)
  elseif(_deb_triple MATCHES "^aarch64-.*linux-gnu$")
    set(RELEASE_DEB_ARCHITECTURE arm64)
  elseif(_deb_triple MATCHES "^arm.*-linux-gnueabihf$")
    set(RELEASE_DEB_ARCHITECTURE armhf)
  endif()
endif()

find_program(DPKG_DEB_PROGRAM dpkg-deb)
# The guide names the package whether or not this build can make it.
if(RELEASE_DEB_ARCHITECTURE)
  set(RELEASE_DEB_FILE "${RELEASE_DEB_PACKAGE}_${PROJECT_VERSION}_${RELEASE_DEB_ARCHITECTURE}.deb")
else()
  set(RELEASE_DEB_FILE "${RELEASE_DEB_PACKAGE}_${PROJECT_VERSION}_${CMAKE_SYSTEM_PROCESSOR}.deb")
endif()
set(RELEASE_DEB "")
if(NOT RELEASE_DEB_ARCHITECTURE)
  message(STATUS "Release: no Debian package: no Debian architecture for the compiler's target '${_deb_triple}'")
elseif(NOT DPKG_DEB_PROGRAM)
  message(STATUS "Release: no Debian package: dpkg-deb not found (package dpkg)")
else()
  set(RELEASE_DEB "${CMAKE_CURRENT_BINARY_DIR}/${RELEASE_DEB_FILE}")
endif()

# release_deb_package(TARGET PROGRAM RULE GUIDE): TARGET, once it has made
# the download, packages its stripped PROGRAM, RULE and GUIDE.
function(release_deb_package target program rule guide)
  if(NOT RELEASE_DEB)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_deb.py"
            --program "${program}" --rule "${rule}" --guide "${guide}"
            --deb-dir "${CMAKE_CURRENT_SOURCE_DIR}/deb" --package "${RELEASE_DEB_PACKAGE}"
            --command "${RELEASE_DEB_COMMAND}" --version "${PROJECT_VERSION}"
            --architecture "${RELEASE_DEB_ARCHITECTURE}" --maintainer "${RELEASE_DEB_MAINTAINER}"
            --copyright-holder "${RELEASE_DEB_COPYRIGHT}" --dpkg-deb "${DPKG_DEB_PROGRAM}"
            --source-dir "${PROJECT_SOURCE_DIR}" --staging "${CMAKE_CURRENT_BINARY_DIR}/deb-staging"
            --output "${RELEASE_DEB}" ${_placeholders}
    BYPRODUCTS "${RELEASE_DEB}"
    VERBATIM)
endfunction()

# The APT repository for a fleet of update stations (target apt_repository):
# this tree's package and those of the trees in RELEASE_APT_TREES (the other
# Linux presets' build trees), each made by its tree's release target first,
# signed as the checksums are.
set(RELEASE_APT_TREES "" CACHE STRING
    "Build trees of the other Linux presets whose packages the APT repository holds beside this tree's, such as build/linux-arm64;build/linux-armhf (their release target built first)")
set(RELEASE_APT_SUITE stable CACHE STRING "Suite of the APT repository, as stations name it in their sources")
set(RELEASE_APT_URI "https://downloads.example.com/zrm-updater/apt" CACHE STRING
    "Address the supplier publishes the APT repository at, for the guide's sources file")
# The address reaches the guide's commands as typed: nothing a shell reads otherwise.
if(NOT RELEASE_APT_URI MATCHES "^(https?|file):[A-Za-z0-9._~:/%+-]+$")
  message(FATAL_ERROR "RELEASE_APT_URI is '${RELEASE_APT_URI}': give an https:// address of letters, digits and "
                      "._~:/%+- only")
endif()
if(NOT RELEASE_APT_SUITE MATCHES "^[a-z0-9][a-z0-9.+-]*$")
  message(FATAL_ERROR "RELEASE_APT_SUITE is '${RELEASE_APT_SUITE}': small letters, digits and .+- only")
endif()
set(RELEASE_APT_BASE "" CACHE PATH
    "APT repository the apt_repository target builds on: each version it holds stays in the new one, beside this version (empty: the repository the target made last in this tree, if any)")

# The stand-in values above, which a release for stations must not carry:
# the reserved example domains (no supplier has an address there). Said at
# configuration, and by each step that puts them in a download.
set(_placeholder_address "")
set(_placeholder_maintainer "")
if(RELEASE_APT_URI MATCHES "^[a-z]+://([^/@]*@)?([^/:]*[.])?example[.](com|net|org)([:/]|$)")
  set(_placeholder_address "--placeholder=repository address ${RELEASE_APT_URI} (set RELEASE_APT_URI)")
  message(WARNING "The guide names the PLACEHOLDER repository address ${RELEASE_APT_URI}: NOT the address of an APT "
                  "repository for stations. Configure with -DRELEASE_APT_URI=https://... (where you publish it).")
endif()
if(RELEASE_DEB_MAINTAINER MATCHES "@([^>]*[.])?example[.](com|net|org)>")
  set(_placeholder_maintainer "--placeholder=maintainer ${RELEASE_DEB_MAINTAINER} (set RELEASE_DEB_MAINTAINER)")
  message(WARNING "The Debian package names the PLACEHOLDER maintainer ${RELEASE_DEB_MAINTAINER}: NOT for "
                  "stations. Configure with -DRELEASE_DEB_MAINTAINER=\"Name <address>\" (the supplier's).")
endif()
# The package and the repository carry both; the download's guide, the address.
set(_placeholders ${_placeholder_address} ${_placeholder_maintainer})

# The station's unit and log as release/deb/zrm-updater-station.service names them, for the guide.
set(RELEASE_STATION_UNIT zrm-updater-station.service)
set(RELEASE_STATION_LOG /var/log/zrm-updater/updates.log)
set(RELEASE_STATION_SETTINGS /etc/default/zrm-updater-station)
# Where the station keeps its counts for Prometheus: node exporter's textfile folder in Debian.
set(RELEASE_STATION_METRICS /var/lib/prometheus/node-exporter/zrm-updater.prom)
set(RELEASE_APT_REPOSITORY "")
if(RELEASE_DEB)
  set(RELEASE_APT_REPOSITORY "${CMAKE_CURRENT_BINARY_DIR}/apt")
  set(_apt_dirs --deb-dir "${CMAKE_CURRENT_BINARY_DIR}")
  foreach(_tree IN LISTS RELEASE_APT_TREES)
    get_filename_component(_tree "${_tree}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    list(APPEND _apt_dirs --deb-dir "${_tree}/release")
  endforeach()
  set(_apt_base "${RELEASE_APT_BASE}")
  if(NOT _apt_base)
    set(_apt_base "${RELEASE_APT_REPOSITORY}")
  endif()
  # Not after the release target: building it anew would change the
  # downloads beside a repository made of the packages already built.
  add_custom_target(apt_repository
    COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_apt_repo.py" ${_apt_dirs}
            --package "${RELEASE_DEB_PACKAGE}" --version "${PROJECT_VERSION}" --suite "${RELEASE_APT_SUITE}"
            --origin "ZRM362/374/386/398 updater" --dpkg-deb "${DPKG_DEB_PROGRAM}"
            --source-dir "${PROJECT_SOURCE_DIR}" --output "${RELEASE_APT_REPOSITORY}" --base "${_apt_base}"
            ${_openpgp} ${_placeholders}
    COMMENT "Making the APT repository ${RELEASE_APT_REPOSITORY}"
    VERBATIM)
endif()

# For the tests: what the package is called and where the build puts it.
foreach(_name RELEASE_DEB RELEASE_DEB_FILE RELEASE_DEB_ARCHITECTURE RELEASE_DEB_PACKAGE RELEASE_DEB_COMMAND
              RELEASE_APT_REPOSITORY RELEASE_APT_SUITE RELEASE_APT_URI RELEASE_STATION_UNIT RELEASE_STATION_LOG
              RELEASE_STATION_SETTINGS RELEASE_STATION_METRICS)
  set_property(GLOBAL PROPERTY ${_name} "${${_name}}")
endforeach()
