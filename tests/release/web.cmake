# The web page's download: a scratch build of it, signed with a throwaway
# OpenPGP key and then unsigned, and checks of what a host of the page gets.
find_program(GPG_PROGRAM gpg)
find_program(GPGCONF_PROGRAM gpgconf)
if(NOT GPG_PROGRAM OR NOT GPGCONF_PROGRAM)
  # A skipped test, which the test command counts as a failure under CI=true.
  add_test(NAME release_web_needs_gpg
           COMMAND "${Python3_EXECUTABLE}" -c "print('gpg and gpgconf (package gnupg) not found'); exit(77)")
  set_tests_properties(release_web_needs_gpg PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

set(_web_config "${CMAKE_CURRENT_BINARY_DIR}/web_release_tests.json")
file(GENERATE OUTPUT "${_web_config}" CONTENT "{
  \"source_dir\": \"${PROJECT_SOURCE_DIR}\",
  \"work_dir\": \"${CMAKE_CURRENT_BINARY_DIR}\",
  \"generator\": \"${CMAKE_GENERATOR}\",
  \"make_program\": \"${CMAKE_MAKE_PROGRAM}\",
  \"toolchain\": \"${CMAKE_TOOLCHAIN_FILE}\",
  \"build_type\": \"${CMAKE_BUILD_TYPE}\",
  \"firmware_hex\": \"${_release_hex}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"page_dir\": \"${WEB_PAGE_DIR}\",
  \"node_path\": \"$ENV{NODE_PATH}\",
  \"gpg\": \"${GPG_PROGRAM}\",
  \"gpgconf\": \"${GPGCONF_PROGRAM}\"
}
")

set(_web_script "${CMAKE_CURRENT_SOURCE_DIR}/web_release_test.py")
add_test(NAME release_web_download_build COMMAND "${Python3_EXECUTABLE}" -B "${_web_script}" "${_web_config}" build)
add_test(NAME release_web_signing_key_cleanup
         COMMAND "${Python3_EXECUTABLE}" -B "${_web_script}" "${_web_config}" cleanup)
set_tests_properties(release_web_download_build PROPERTIES FIXTURES_SETUP release_web_download TIMEOUT 900)
set_tests_properties(release_web_signing_key_cleanup PROPERTIES FIXTURES_CLEANUP release_web_download)

# release_web_test(NAME CASE): the CASE of web_release_test.py as test NAME.
function(release_web_test name case)
  add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -B "${_web_script}" "${_web_config}" ${case})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED release_web_download TIMEOUT 300)
endfunction()
release_web_test(release_web_download_is_reproducible reproducible)
release_web_test(release_web_checksums_verify checksums)
release_web_test(release_web_zip_entries_dated_and_guide_crlf entries)
release_web_test(release_web_checksums_signature_verifies signature)
release_web_test(release_web_no_key_material_in_outputs no_key_material)
