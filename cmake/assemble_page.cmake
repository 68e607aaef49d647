# Assembles the page document: the line "// @include <file>" in the page's
# script is replaced by that file from the same folder, an ES module whose
# `export` words are dropped, so that the page stays one document with one
# script and its functions stay the page's own. The modules are what
# `node --test` imports.
#
#   cmake -DPAGE=<index.html> -DOUT=<assembled index.html> -P assemble_page.cmake
cmake_minimum_required(VERSION 3.20)
file(READ "${PAGE}" page)
get_filename_component(folder "${PAGE}" DIRECTORY)
string(REGEX MATCHALL "// @include [A-Za-z0-9_.-]+" includes "${page}")
foreach(include IN LISTS includes)
  string(REPLACE "// @include " "" name "${include}")
  file(READ "${folder}/${name}" module)
  # The page is a template and its script a script element: a module must not
  # hold what the template engine or the document would read as their own.
  foreach(forbidden "{{" "}}" "</script" "<!--")
    string(FIND "${module}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${name} holds \"${forbidden}\", which cannot stand in the page's script")
    endif()
  endforeach()
  if(module MATCHES "(^|\n)[ \t]*import[ \t{*]")
    message(FATAL_ERROR "${name} imports: a module put into the page stands alone")
  endif()
  string(REGEX REPLACE "(^|\n)export " "\\1" module "${module}")
  string(REPLACE "${include}" "// ${name}\n${module}// end of ${name}" page "${page}")
endforeach()
file(WRITE "${OUT}" "${page}")
