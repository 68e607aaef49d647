# Embeds files into the program image as read-only byte arrays.
#
# kvm_embed(<target> <symbol> <file>) adds an assembler unit to <target> that
# places <file> in .rodata between the symbols <symbol>_begin and <symbol>_end.
# The bytes are not copied at run time; see src/embedded.h for the C++ side.
function(kvm_embed target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S")
  file(WRITE "${out}.in"
"    .section .rodata.${symbol},\"a\"
    .global ${symbol}_begin
    .global ${symbol}_end
    .balign 16
${symbol}_begin:
    .incbin \"${abs}\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",%progbits
")
  configure_file("${out}.in" "${out}" COPYONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
