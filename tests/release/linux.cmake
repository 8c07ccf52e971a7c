# The Linux download: two scratch builds of it, and checks of what a device
# owner unpacks, runs and installs.
program_sources_json(updater_linux _program_sources)
# What runs the unpacked program here: nothing natively, qemu-user in a cross build.
set(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
list(TRANSFORM _emulator PREPEND "\"")
list(TRANSFORM _emulator APPEND "\"")
list(JOIN _emulator ", " _emulator)
set(_emulator "[${_emulator}]")

foreach(_name RELEASE_DEB RELEASE_DEB_FILE RELEASE_DEB_ARCHITECTURE RELEASE_DEB_PACKAGE RELEASE_DEB_COMMAND
              RELEASE_APT_REPOSITORY RELEASE_APT_SUITE RELEASE_APT_URI)
  get_property(${_name} GLOBAL PROPERTY ${_name})
endforeach()
find_program(GPG_PROGRAM gpg)
find_program(GPGCONF_PROGRAM gpgconf)
find_program(LINTIAN_PROGRAM lintian)
find_program(SYSTEMD_ANALYZE_PROGRAM systemd-analyze)
# (In /usr/sbin, which a user's PATH may leave out.)
find_program(LOGROTATE_PROGRAM logrotate PATHS /usr/sbin /sbin)
find_program(PROMTOOL_PROGRAM promtool)
find_program(APT_GET_PROGRAM apt-get)
find_program(DPKG_PROGRAM dpkg)

set(_config "${CMAKE_CURRENT_BINARY_DIR}/linux_release_tests.json")
file(GENERATE OUTPUT "${_config}" CONTENT "{
  \"source_dir\": \"${PROJECT_SOURCE_DIR}\",
  \"work_dir\": \"${CMAKE_CURRENT_BINARY_DIR}\",
  \"generator\": \"${CMAKE_GENERATOR}\",
  \"make_program\": \"${CMAKE_MAKE_PROGRAM}\",
  \"build_type\": \"${CMAKE_BUILD_TYPE}\",
  \"firmware_hex\": \"${_release_hex}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"gpg\": \"${GPG_PROGRAM}\",
  \"gpgconf\": \"${GPGCONF_PROGRAM}\",
  \"lintian\": \"${LINTIAN_PROGRAM}\",
  \"systemd_analyze\": \"${SYSTEMD_ANALYZE_PROGRAM}\",
  \"logrotate\": \"${LOGROTATE_PROGRAM}\",
  \"promtool\": \"${PROMTOOL_PROGRAM}\",
  \"apt_get\": \"${APT_GET_PROGRAM}\",
  \"dpkg\": \"${DPKG_PROGRAM}\",
  \"apt_suite\": \"${RELEASE_APT_SUITE}\",
  \"apt_uri\": \"${RELEASE_APT_URI}\",
  \"deb_file\": \"${RELEASE_DEB_FILE}\",
  \"deb_architecture\": \"${RELEASE_DEB_ARCHITECTURE}\",
  \"deb_package\": \"${RELEASE_DEB_PACKAGE}\",
  \"deb_command\": \"${RELEASE_DEB_COMMAND}\",
  \"toolchain\": \"${CMAKE_TOOLCHAIN_FILE}\",
  \"architecture\": \"${RELEASE_ARCHITECTURE}\",
  \"folder\": \"${RELEASE_FOLDER}\",
  \"emulator\": ${_emulator},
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

# The Debian package and the signed checksums beside the downloads, on the same two builds.
set(_package_script "${CMAKE_CURRENT_SOURCE_DIR}/linux_package_test.py")
# release_linux_package_test(NAME CASE): the CASE of linux_package_test.py as test NAME.
function(release_linux_package_test name case)
  add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -B "${_package_script}" "${_config}" ${case})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED release_linux_archive TIMEOUT 600)
endfunction()
# A skipped test, which the test command counts as a failure under CI=true.
function(release_linux_needs name what)
  add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -c "print('${what} not found'); exit(77)")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
if(RELEASE_DEB)
  release_linux_package_test(release_linux_deb_contents deb_contents)
  release_linux_package_test(release_linux_deb_is_reproducible deb_reproducible)
  release_linux_package_test(release_linux_guide_installs_and_removes_the_deb deb_guide)
  release_linux_package_test(release_linux_build_flags_placeholders placeholders)
  if(LINTIAN_PROGRAM)
    release_linux_package_test(release_linux_deb_lintian_clean deb_lintian)
  else()
    release_linux_needs(release_linux_deb_lintian_needs_lintian lintian)
  endif()
  if(PROMTOOL_PROGRAM)
    release_linux_package_test(release_linux_guide_fleet_monitoring fleet_monitoring)
  else()
    release_linux_needs(release_linux_guide_fleet_monitoring_needs_promtool "promtool (package prometheus)")
  endif()
  if(LOGROTATE_PROGRAM)
    release_linux_package_test(release_linux_deb_log_rotation deb_logrotate)
    # logrotate works as the station's user, which only root can switch to.
    set_tests_properties(release_linux_deb_log_rotation PROPERTIES SKIP_RETURN_CODE 77)
  else()
    release_linux_needs(release_linux_deb_log_rotation_needs_logrotate logrotate)
  endif()
  if(SYSTEMD_ANALYZE_PROGRAM)
    release_linux_package_test(release_linux_deb_station_unit station_unit)
    release_linux_package_test(release_linux_deb_station_unit_exposure station_unit_exposure)
  else()
    release_linux_needs(release_linux_deb_station_unit_needs_systemd_analyze "systemd-analyze (package systemd)")
  endif()
else()
  release_linux_needs(release_linux_deb_needs_dpkg_deb "dpkg-deb or a Debian architecture")
endif()
# The APT repository of the update stations, and apt taking the package from it in a throwaway root.
set(_apt_script "${CMAKE_CURRENT_SOURCE_DIR}/apt_repository_test.py")
if(RELEASE_DEB AND GPG_PROGRAM AND GPGCONF_PROGRAM AND APT_GET_PROGRAM AND DPKG_PROGRAM)
  add_test(NAME release_linux_apt_repository_build COMMAND "${Python3_EXECUTABLE}" -B "${_apt_script}" "${_config}" apt_build)
  set_tests_properties(release_linux_apt_repository_build PROPERTIES FIXTURES_REQUIRED release_linux_archive
                       FIXTURES_SETUP release_linux_apt_repository TIMEOUT 600)
  foreach(_case apt_installs apt_refuses apt_goes_back)
    add_test(NAME release_linux_${_case} COMMAND "${Python3_EXECUTABLE}" -B "${_apt_script}" "${_config}" ${_case})
    # dpkg installs only as root, even into a root of its own.
    set_tests_properties(release_linux_${_case} PROPERTIES
                         FIXTURES_REQUIRED "release_linux_archive;release_linux_apt_repository" TIMEOUT 600
                         SKIP_RETURN_CODE 77)
  endforeach()
elseif(RELEASE_DEB)
  release_linux_needs(release_linux_apt_repository_needs_gpg_and_apt "gpg, gpgconf, apt-get and dpkg")
endif()
if(GPG_PROGRAM AND GPGCONF_PROGRAM)
  release_linux_package_test(release_linux_checksums_signature_verifies signature)
  release_linux_package_test(release_linux_no_key_material_in_outputs no_key_material)
  release_linux_package_test(release_linux_key_is_a_fingerprint fingerprint_checked)
  add_test(NAME release_linux_signing_key_cleanup
           COMMAND "${Python3_EXECUTABLE}" -B "${_package_script}" "${_config}" cleanup)
  set_tests_properties(release_linux_signing_key_cleanup PROPERTIES FIXTURES_CLEANUP release_linux_archive)
else()
  release_linux_needs(release_linux_signing_needs_gpg "gpg and gpgconf (package gnupg)")
endif()
