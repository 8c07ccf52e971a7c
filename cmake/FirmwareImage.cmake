# add_firmware_image(NAME HEX): an object library NAME holding the image arrays
# converted from the Intel HEX file HEX at build time. Link NAME to get the
# image queries over that image; a test links a fixture image the same way.
function(add_firmware_image name hex)
  get_filename_component(hex "${hex}" ABSOLUTE)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}_data.cpp")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND hex2image "${hex}" "${source}"
    DEPENDS hex2image "${hex}"
    COMMENT "Converting firmware release ${hex}"
    VERBATIM)
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PUBLIC image_queries)
endfunction()
