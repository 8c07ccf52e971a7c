# The Windows download: the exe, signed when a certificate is given, with
# its guide and checksums in one zip archive.
set(RELEASE_SIGNING_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing certificate and its key; empty: the release is not signed")
set(RELEASE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
    "File whose first line is the password of RELEASE_SIGNING_PKCS12 (the password itself goes nowhere else)")
set(RELEASE_SIGNING_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp server for the signature; empty: no timestamp")

set(RELEASE_ARCHIVE "${CMAKE_CURRENT_BINARY_DIR}/${RELEASE_WINDOWS_DOWNLOAD}")

set(_signing "")
if(RELEASE_SIGNING_PKCS12 OR RELEASE_SIGNING_PASSWORD_FILE)
  if(NOT RELEASE_SIGNING_PKCS12 OR NOT RELEASE_SIGNING_PASSWORD_FILE)
    message(FATAL_ERROR "Signing the release needs both RELEASE_SIGNING_PKCS12 and RELEASE_SIGNING_PASSWORD_FILE")
  endif()
  find_program(OSSLSIGNCODE_PROGRAM osslsigncode)
  if(NOT OSSLSIGNCODE_PROGRAM)
    message(FATAL_ERROR "Signing the release needs osslsigncode; on Debian: apt-get install osslsigncode")
  endif()
  set(_signing --osslsigncode "${OSSLSIGNCODE_PROGRAM}" --pkcs12 "${RELEASE_SIGNING_PKCS12}"
               --password-file "${RELEASE_SIGNING_PASSWORD_FILE}")
  if(RELEASE_SIGNING_TIMESTAMP_URL)
    list(APPEND _signing --timestamp-url "${RELEASE_SIGNING_TIMESTAMP_URL}")
  endif()
  file(READ guide_signed.txt RELEASE_GUIDE_SIGNATURE)
  message(STATUS "Release: the exe is signed with ${RELEASE_SIGNING_PKCS12}")
else()
  file(READ guide_unsigned.txt RELEASE_GUIDE_SIGNATURE)
  message(STATUS "Release: the exe is not signed (RELEASE_SIGNING_PKCS12 and RELEASE_SIGNING_PASSWORD_FILE are not set)")
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS guide_signed.txt guide_unsigned.txt)
string(CONFIGURE "${RELEASE_GUIDE_SIGNATURE}" RELEASE_GUIDE_SIGNATURE @ONLY)
string(STRIP "${RELEASE_GUIDE_SIGNATURE}" RELEASE_GUIDE_SIGNATURE)
set(_guide "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
configure_file(README.txt.in "${_guide}" @ONLY NEWLINE_STYLE UNIX)

# Made afresh on every request, so the archive always holds the exe as built
# now and is signed with the certificate as configured now.
add_custom_target(release
  COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_release.py"
          --exe "$<TARGET_FILE:updater>" --guide "${_guide}" --source-dir "${PROJECT_SOURCE_DIR}"
          --staging "${CMAKE_CURRENT_BINARY_DIR}/staging" --archive "${RELEASE_ARCHIVE}" ${_standin} ${_signing}
  BYPRODUCTS "${RELEASE_ARCHIVE}"
  COMMENT "Making ${RELEASE_ARCHIVE}"
  VERBATIM)
add_dependencies(release updater)

# The signed checksums of the download.
release_signed_sums(release "${CMAKE_CURRENT_BINARY_DIR}" "${RELEASE_ARCHIVE}")
