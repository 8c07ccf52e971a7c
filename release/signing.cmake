# Signed checksums of the downloads: release_signed_sums(TARGET FOLDER
# DOWNLOAD...) has TARGET, once it has made them, write SHA256SUMS of the
# downloads in FOLDER and, with a key, its detached OpenPGP signature
# SHA256SUMS.asc beside them. Any target that makes downloads can call it.
set(RELEASE_OPENPGP_KEY "" CACHE STRING
    "Fingerprint (40 hex digits) of the OpenPGP key in GNUPGHOME's keyring that signs SHA256SUMS; empty: unsigned")

set(_openpgp "")
if(RELEASE_OPENPGP_KEY)
  # Only a fingerprint reaches gpg's command line as the key.
  if(NOT RELEASE_OPENPGP_KEY MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "RELEASE_OPENPGP_KEY is '${RELEASE_OPENPGP_KEY}', not a key's fingerprint: give its 40 "
                        "hexadecimal digits without spaces (gpg --list-secret-keys shows them)")
  endif()
  string(LENGTH "${RELEASE_OPENPGP_KEY}" _length)
  if(NOT _length EQUAL 40)
    message(FATAL_ERROR "RELEASE_OPENPGP_KEY has ${_length} hexadecimal digits, not the 40 of a fingerprint")
  endif()
  find_program(GPG_PROGRAM gpg)
  if(NOT GPG_PROGRAM)
    message(FATAL_ERROR "Signing the checksums needs gpg; on Debian: apt-get install gnupg")
  endif()
  set(_openpgp --gpg "${GPG_PROGRAM}" --key "${RELEASE_OPENPGP_KEY}")
  message(STATUS "Release: SHA256SUMS of the downloads is signed with the OpenPGP key ${RELEASE_OPENPGP_KEY} "
                 "(from the keyring GNUPGHOME names when the release is built)")
else()
  message(STATUS "Release: SHA256SUMS of the downloads is not signed (RELEASE_OPENPGP_KEY is not set)")
endif()

# The function is called from other folders too, where this one's variables are not seen.
set_property(GLOBAL PROPERTY RELEASE_SIGNING_COMMAND "${Python3_EXECUTABLE}" -B
             "${CMAKE_CURRENT_LIST_DIR}/sign_downloads.py" ${_openpgp})

function(release_signed_sums target folder)
  get_property(command GLOBAL PROPERTY RELEASE_SIGNING_COMMAND)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${command} --folder "${folder}" ${ARGN}
    BYPRODUCTS "${folder}/SHA256SUMS"
    VERBATIM)
endfunction()
