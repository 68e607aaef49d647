# Two checks of the page as the build makes it small (cmake/minify_page.cmake):
#   MODE=fixture: page.html made small is page.min.html byte for byte, and
#     its script, run by node as written and as made small, prints the same
#     non-empty list of results;
#   MODE=page: the script of the page as served (PAGE) still parses.
#
#   cmake -DMODE=fixture|page -DNODE=<node> -DWORK=<folder> [-DMINIFY=<script>] [-DPAGE=<page>] -P check.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${WORK}")

# Writes the text between the lines "<script>" and "</script>" of a page to a file.
function(extract_script page out)
  file(READ "${page}" text)
  string(FIND "${text}" "\n<script>\n" begin)
  string(FIND "${text}" "\n</script>\n" end)
  if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "${page} has no script element on lines of its own")
  endif()
  math(EXPR begin "${begin} + 9")
  math(EXPR length "${end} - ${begin} + 1")
  string(SUBSTRING "${text}" ${begin} ${length} script)
  file(WRITE "${out}" "${script}")
endfunction()

if(MODE STREQUAL "page")
  extract_script("${PAGE}" "${WORK}/page-script.js")
  execute_process(COMMAND "${NODE}" --check "${WORK}/page-script.js" RESULT_VARIABLE failed
                  ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "the script of the page as served (${PAGE}) does not parse:\n${why}")
  endif()
  return()
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -DIN=${here}/page.html -DOUT=${WORK}/page.min.html -P "${MINIFY}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the fixture page could not be made small")
endif()
file(READ "${WORK}/page.min.html" made)
file(READ "${here}/page.min.html" expected)
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "${WORK}/page.min.html differs from ${here}/page.min.html")
endif()
foreach(form source made)
  if(form STREQUAL "source")
    extract_script("${here}/page.html" "${WORK}/${form}.js")
  else()
    extract_script("${WORK}/page.min.html" "${WORK}/${form}.js")
  endif()
  execute_process(COMMAND "${NODE}" "${WORK}/${form}.js" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE printed_${form} ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "node could not run the fixture's script (${form}):\n${why}")
  endif()
endforeach()
if(printed_source STREQUAL "" OR NOT printed_source STREQUAL printed_made)
  message(FATAL_ERROR "the fixture's script prints\n${printed_source}\nas written, but\n${printed_made}\nmade small")
endif()
