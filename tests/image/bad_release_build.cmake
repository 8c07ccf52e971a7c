# Proves that a malformed firmware release stops the build with the converter's message.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DRELEASE=bad.hex -DEXPECTED="bad.hex:LINE: reason"
#       -DGENERATOR=... [-DMAKE_PROGRAM=...] [-DCXX_COMPILER=...] -P bad_release_build.cmake
#
# Only the image target is built, and without the tests, so this stays quick.
# BUILD_DIR is kept between runs; the converter step reruns every time because
# a failed conversion leaves no output behind.

foreach(var SOURCE_DIR BUILD_DIR RELEASE EXPECTED GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bad_release_build.cmake needs -D${var}=...")
  endif()
endforeach()

set(configure_args -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G "${GENERATOR}"
    -DUPDATER_BUILD_TESTS=OFF "-DFIRMWARE_HEX=${RELEASE}")
if(MAKE_PROGRAM)
  list(APPEND configure_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(CXX_COMPILER)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" ${configure_args}
                RESULT_VARIABLE configure_result
                OUTPUT_VARIABLE configure_output
                ERROR_VARIABLE configure_output)
if(NOT configure_result EQUAL 0)
  message(FATAL_ERROR "Configuring the scratch build failed, so nothing was learnt about "
                      "the release:\n${configure_output}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target firmware_image
                RESULT_VARIABLE build_result
                OUTPUT_VARIABLE build_output
                ERROR_VARIABLE build_output)
if(build_result EQUAL 0)
  message(FATAL_ERROR "The build of firmware_image succeeded with the malformed release "
                      "${RELEASE}:\n${build_output}")
endif()

string(FIND "${build_output}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The build failed, but its output does not say\n  ${EXPECTED}\n"
                      "Build output:\n${build_output}")
endif()

if(EXISTS "${BUILD_DIR}/image/firmware_image_data.cpp")
  message(FATAL_ERROR "The failed conversion left an image source behind: "
                      "${BUILD_DIR}/image/firmware_image_data.cpp")
endif()
