# The Linux download: two scratch builds of it, and checks of what a device
# owner unpacks, runs and installs.
program_sources_json(updater_linux _program_sources)

set(_config "${CMAKE_CURRENT_BINARY_DIR}/linux_release_tests.json")
file(GENERATE OUTPUT "${_config}" CONTENT "{
  \"source_dir\": \"${PROJECT_SOURCE_DIR}\",
  \"work_dir\": \"${CMAKE_CURRENT_BINARY_DIR}\",
  \"generator\": \"${CMAKE_GENERATOR}\",
  \"make_program\": \"${CMAKE_MAKE_PROGRAM}\",
  \"build_type\": \"${CMAKE_BUILD_TYPE}\",
  \"firmware_hex\": \"${_release_hex}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"program_sources\": ${_program_sources}
}
")

set(_script "${CMAKE_CURRENT_SOURCE_DIR}/linux_release_test.py")
add_test(NAME release_linux_archive_build COMMAND "${Python3_EXECUTABLE}" -B "${_script}" "${_config}" build)
set_tests_properties(release_linux_archive_build PROPERTIES FIXTURES_SETUP release_linux_archive TIMEOUT 900)

# release_linux_test(NAME CASE): the CASE of linux_release_test.py as test NAME.
function(release_linux_test name case)
  add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -B "${_script}" "${_config}" ${case})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED release_linux_archive TIMEOUT 300)
endfunction()
release_linux_test(release_linux_archive_contents contents)
release_linux_test(release_linux_archive_is_reproducible reproducible)
release_linux_test(release_linux_build_flags_standin_firmware standin)
release_linux_test(release_linux_checksums_verify checksums)
release_linux_test(release_linux_udev_rule_matches_the_device udev_rule)
release_linux_test(release_linux_guide_commands_work guide_commands)
release_linux_test(release_linux_guide_quotes_program_texts guide)
release_linux_test(release_linux_program_runs_unpacked program_runs)
# Never run beside a device of the identity: the program would write the stand-in firmware to it.
set_tests_properties(release_linux_program_runs_unpacked PROPERTIES SKIP_RETURN_CODE 77)
