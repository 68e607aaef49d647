# Composes the edition device descriptions from the one common body
# (data/devdescs/edition_body.xml.in) and the edition table (editions.cmake),
# at build time.
#
#   cmake -DBODY=<body template> -DOUT_DIR=<folder> -P compose_editions.cmake
#
# Writes <OUT_DIR>/edition_<code>.devdesc.xml for every code of the table.
# The features come from the bits of the code read as an 8-bit value:
# bit 0 TV, bit 1 WV, bit 2 SM (bit 3, CNC, changes nothing in the document),
# high bits 1000 or 1111 multi core (MC). Only the listed codes get a document.

if(NOT BODY OR NOT OUT_DIR)
  message(FATAL_ERROR "compose_editions.cmake needs -DBODY=... and -DOUT_DIR=...")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/editions.cmake")
set(vendor_id "1810")
set(all_image_formats "*.bmp|*.jpg|*.emf|*.gif|*.png|*.tif|*.ico|*.svg")
set(image_formats_without_svg "*.bmp|*.jpg|*.emf|*.gif|*.png|*.tif|*.ico")

file(READ "${BODY}" body)
string(REGEX REPLACE "@@[^\n]*\n" "" body "${body}")  # the template's own notes

file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(entry IN LISTS kvm_editions)
  string(REPLACE "," ";" entry "${entry}")
  list(GET entry 0 code)
  list(GET entry 1 device_id)
  list(GET entry 2 order_number)

  math(EXPR TV "${code} & 1")
  math(EXPR WV "(${code} >> 1) & 1")
  math(EXPR SM "(${code} >> 2) & 1")
  math(EXPR core "${code} >> 4")
  if(core EQUAL 8 OR core EQUAL 15)
    set(MC 1)
  elseif(core EQUAL 7)
    set(MC 0)
  else()
    message(FATAL_ERROR "edition ${code}: unknown core variant")
  endif()
  if(TV OR WV)
    set(VIS 1)
  else()
    set(VIS 0)
  endif()
  # The two web-only multi-core editions show no SVG images.
  if(VIS AND NOT code EQUAL 130 AND NOT code EQUAL 242)
    set(SVG 1)
    set(image_formats "${all_image_formats}")
  else()
    set(SVG 0)
    set(image_formats "${image_formats_without_svg}")
  endif()
  # Edition 241 alone defaults to a 1 ms cycle, written after supportmicroseconds.
  if(code EQUAL 241)
    set(CT1 1)
    set(CT2 0)
  else()
    set(CT1 0)
    set(CT2 1)
  endif()

  set(text "${body}")
  foreach(marker SM MC TV WV VIS SVG CT1 CT2)
    if(${marker})
      string(REPLACE "@${marker}@" "" text "${text}")
    else()
      string(REGEX REPLACE "@${marker}@[^\n]*\n" "" text "${text}")
    endif()
  endforeach()
  string(REPLACE "@NAME@" "KELTRA-${code}" text "${text}")
  string(REPLACE "@ID@" "${vendor_id} ${device_id}" text "${text}")
  string(REPLACE "@ORDERNUMBER@" "${order_number}" text "${text}")
  string(REPLACE "@TVBIT@" "${TV}" text "${text}")
  string(REPLACE "@IMAGEFORMATS@" "${image_formats}" text "${text}")
  if(text MATCHES "@[A-Z0-9]+@")
    message(FATAL_ERROR "edition ${code}: marker ${CMAKE_MATCH_0} left in the text")
  endif()
  file(WRITE "${OUT_DIR}/edition_${code}.devdesc.xml" "${text}")
endforeach()
