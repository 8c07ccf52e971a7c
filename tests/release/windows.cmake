# The Windows download: two scratch builds of it, unsigned and signed with a
# throwaway certificate, and checks of what a device owner downloads.
find_program(OPENSSL_PROGRAM openssl)
find_program(OSSLSIGNCODE_PROGRAM osslsigncode)
find_program(GPG_PROGRAM gpg)
find_program(GPGCONF_PROGRAM gpgconf)
if(NOT OPENSSL_PROGRAM OR NOT OSSLSIGNCODE_PROGRAM OR NOT GPG_PROGRAM OR NOT GPGCONF_PROGRAM)
  # A skipped test, which the test command counts as a failure under CI=true.
  message(STATUS "Release tests skipped: openssl, osslsigncode or gpg not found")
  add_test(NAME release_tests_need_openssl_osslsigncode_and_gpg
           COMMAND "${Python3_EXECUTABLE}" -c "print('openssl, osslsigncode or gpg not found'); exit(77)")
  set_tests_properties(release_tests_need_openssl_osslsigncode_and_gpg PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

program_sources_json(updater _program_sources)
set(_wine_config "")
if(WINE_PROGRAM AND WINESERVER_PROGRAM AND WINEBOOT_PROGRAM)
  set(_wine_config "${CMAKE_BINARY_DIR}/tests/wine/wine_tests.json")
endif()

set(_config "${CMAKE_CURRENT_BINARY_DIR}/release_tests.json")
file(GENERATE OUTPUT "${_config}" CONTENT "{
  \"source_dir\": \"${PROJECT_SOURCE_DIR}\",
  \"work_dir\": \"${CMAKE_CURRENT_BINARY_DIR}\",
  \"generator\": \"${CMAKE_GENERATOR}\",
  \"make_program\": \"${CMAKE_MAKE_PROGRAM}\",
  \"toolchain\": \"${CMAKE_TOOLCHAIN_FILE}\",
  \"firmware_hex\": \"${_release_hex}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"openssl\": \"${OPENSSL_PROGRAM}\",
  \"osslsigncode\": \"${OSSLSIGNCODE_PROGRAM}\",
  \"gpg\": \"${GPG_PROGRAM}\",
  \"gpgconf\": \"${GPGCONF_PROGRAM}\",
  \"wineserver\": \"${WINESERVER_PROGRAM}\",
  \"wine_config\": \"${_wine_config}\",
  \"program_sources\": ${_program_sources}
}
")

set(_script "${CMAKE_CURRENT_SOURCE_DIR}/release_test.py")
add_test(NAME release_archive_build COMMAND "${Python3_EXECUTABLE}" -B "${_script}" "${_config}" build)
add_test(NAME release_archive_cleanup COMMAND "${Python3_EXECUTABLE}" -B "${_script}" "${_config}" cleanup)
set_tests_properties(release_archive_build PROPERTIES FIXTURES_SETUP release_archive TIMEOUT 900)
set_tests_properties(release_archive_cleanup PROPERTIES FIXTURES_CLEANUP release_archive)

# release_test(NAME CASE [FIXTURES...]): the CASE of release_test.py as test NAME.
function(release_test name case)
  add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -B "${_script}" "${_config}" ${case})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "release_archive;${ARGN}" TIMEOUT 300)
endfunction()
release_test(release_archive_contents contents)
release_test(release_archive_is_reproducible reproducible)
release_test(release_signature_verifies signature)
release_test(release_changed_byte_fails_verification tampered)
release_test(release_guide_quotes_program_texts guide)
release_test(release_checksums_signature_verifies checksums_signature)
release_test(release_no_openpgp_key_material_in_outputs no_openpgp_key_material)

add_test(NAME release_signed_exe_pe
         COMMAND "${TEST_PYTHON3}" -B "${PROJECT_SOURCE_DIR}/tests/pe/check_pe.py" --version "${PROJECT_VERSION}"
                 "${CMAKE_CURRENT_BINARY_DIR}/extracted/signed/ZRM362_374_386_398_Updater.exe")
set_tests_properties(release_signed_exe_pe PROPERTIES FIXTURES_REQUIRED release_archive)
if(_wine_config)
  release_test(release_signed_exe_no_device_under_wine no_device_under_wine wine_prefix_plain)
endif()
