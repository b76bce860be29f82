# bidhaven_add_typelib(TARGET DESCRIPTION file.json OUTPUT name.tlb)
# Compiles a type library description with bhtlbc into OUTPUT (relative to the current
# binary folder) at build time. TARGET is a custom target that builds it; its TYPELIB_FILE
# property holds the full path of the .tlb, for embedding or installing it:
#   bidhaven_add_typelib(ocxgate_tlb DESCRIPTION OcxgateLib.json OUTPUT Ocxgate.tlb)
#   get_target_property(tlb ocxgate_tlb TYPELIB_FILE)
function(bidhaven_add_typelib target)
  cmake_parse_arguments(A "" "DESCRIPTION;OUTPUT" "" ${ARGN})
  if(NOT A_DESCRIPTION OR NOT A_OUTPUT)
    message(FATAL_ERROR "bidhaven_add_typelib(${target}) needs DESCRIPTION and OUTPUT")
  endif()
  get_filename_component(description "${A_DESCRIPTION}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${A_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND bhtlbc "${description}" -o "${output}"
    DEPENDS bhtlbc "${description}"
    COMMENT "Compiling type library ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${output}")
  set_target_properties(${target} PROPERTIES TYPELIB_FILE "${output}")
endfunction()
