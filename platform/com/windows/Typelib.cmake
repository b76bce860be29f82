# Type libraries on Windows, compiled by widl from IDL.
#   bidhaven_add_idl_typelib(<target> IDL <file.idl> OUTPUT <file.tlb>)
# The IDL imports "automation_base.idl" and importlib("stdole2.tlb"), which widl reads from
# Wine's system folder to refer to the standard OLE types.
find_file(BIDHAVEN_STDOLE2_TLB stdole2.tlb
  PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows
        /usr/lib/wine/x86_64-windows /usr/lib/wine/i386-windows
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT BIDHAVEN_STDOLE2_TLB)
  message(FATAL_ERROR "stdole2.tlb not found: widl needs it to compile type libraries (package wine64)")
endif()
get_filename_component(_bidhaven_stdole2_dir "${BIDHAVEN_STDOLE2_TLB}" DIRECTORY)
set(BIDHAVEN_TYPELIB_BASE_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")
set(BIDHAVEN_STDOLE2_DIR "${_bidhaven_stdole2_dir}" CACHE INTERNAL "")

function(bidhaven_add_idl_typelib target)
  cmake_parse_arguments(A "" "IDL;OUTPUT" "" ${ARGN})
  get_filename_component(idl "${A_IDL}" ABSOLUTE)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(arch --win32)
  else()
    set(arch --win64)
  endif()
  add_custom_command(OUTPUT "${A_OUTPUT}"
    COMMAND ${BIDHAVEN_WIDL} -t ${arch} -I "${BIDHAVEN_TYPELIB_BASE_DIR}" -L "${BIDHAVEN_STDOLE2_DIR}"
            -o "${A_OUTPUT}" "${idl}"
    DEPENDS "${idl}" "${BIDHAVEN_TYPELIB_BASE_DIR}/automation_base.idl"
    COMMENT "widl: ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${A_OUTPUT}")
  # Where the library lands, for those that ship or load it (the installer package).
  set_target_properties(${target} PROPERTIES TYPELIB_FILE "${A_OUTPUT}")
endfunction()
