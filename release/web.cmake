# The web page's download: the page's files as build/web/page/ holds them,
# the one-file page for opening from the disk, a guide for whoever hosts
# the page, and checksums, in one zip archive under a folder of its name.
set(RELEASE_FOLDER "ZRM362_374_386_398_Updater-${PROJECT_VERSION}-web")
set(RELEASE_ARCHIVE "${CMAKE_CURRENT_BINARY_DIR}/${RELEASE_FOLDER}.zip")

# In the order the archive and its guide list them.
set(_files "")
set(_list "")
foreach(path ${WEB_PAGE_FILES} "${WEB_SINGLE_PAGE}")
  get_filename_component(name "${path}" NAME)
  list(APPEND _files --file "${name}")
  string(LENGTH "${name}" _length)
  math(EXPR _pad "40 - ${_length}")
  if(_pad LESS 1)
    set(_pad 1)
  endif()
  string(REPEAT " " ${_pad} _spaces)
  string(APPEND _list "    ${name}${_spaces}${WEB_FILE_ROLE_${name}}\n")
endforeach()
string(STRIP "${_list}" _list)
set(RELEASE_FILE_LIST "    ${_list}")
get_filename_component(_single_name "${WEB_SINGLE_PAGE}" NAME)
set(SINGLE_FILE_TEXT "${_single_name} is the same page in one file, for that:
open it in Chrome or Edge straight from the disk (double-click it, or
drag it into the browser window). It needs no server and no other file.")
set(_guide "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
configure_file(README_web.txt.in "${_guide}" @ONLY NEWLINE_STYLE UNIX)

add_custom_target(release
  COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_SOURCE_DIR}/make_web_release.py"
          --page-dir "${WEB_PAGE_DIR}" ${_files} --guide "${_guide}" --source-dir "${PROJECT_SOURCE_DIR}"
          --staging "${CMAKE_CURRENT_BINARY_DIR}/staging" --archive "${RELEASE_ARCHIVE}" ${_standin}
  BYPRODUCTS "${RELEASE_ARCHIVE}"
  COMMENT "Making ${RELEASE_ARCHIVE}"
  VERBATIM)
add_dependencies(release web_page web_single_page)
release_signed_sums(release "${CMAKE_CURRENT_BINARY_DIR}" "${RELEASE_ARCHIVE}")
