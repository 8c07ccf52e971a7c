# Builds the Windows program a second time in a scratch tree from the same
# inputs and fails unless the two exe files are byte-identical.
# -DSOURCE_DIR -DBUILD_DIR -DTOOLCHAIN -DFIRMWARE_HEX -DEXPECTED (the first exe)
#  -DGENERATOR -DMAKE_PROGRAM
file(REMOVE_RECURSE "${BUILD_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G "${GENERATOR}"
          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
          -DCMAKE_BUILD_TYPE=Release "-DFIRMWARE_HEX=${FIRMWARE_HEX}" -DUPDATER_BUILD_TESTS=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target updater
                RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the second exe failed:\n${output}")
endif()
file(GLOB second "${BUILD_DIR}/updater/*.exe")
file(SHA256 "${EXPECTED}" first_hash)
file(SHA256 "${second}" second_hash)
message(STATUS "first  ${first_hash}  ${EXPECTED}")
message(STATUS "second ${second_hash}  ${second}")
if(NOT first_hash STREQUAL second_hash)
  message(FATAL_ERROR "two builds from the same inputs differ")
endif()
file(REMOVE_RECURSE "${BUILD_DIR}")
