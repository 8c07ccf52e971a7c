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
            --output "${RELEASE_DEB}"
    BYPRODUCTS "${RELEASE_DEB}"
    VERBATIM)
endfunction()

# For the tests: what the package is called and where the build puts it.
foreach(_name RELEASE_DEB RELEASE_DEB_FILE RELEASE_DEB_ARCHITECTURE RELEASE_DEB_PACKAGE RELEASE_DEB_COMMAND)
  set_property(GLOBAL PROPERTY ${_name} "${${_name}}")
endforeach()
