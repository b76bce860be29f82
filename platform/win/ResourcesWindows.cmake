# bidhaven_add_resources(<target> DESCRIPTION <file.json> [DEPENDS <file>...]) on Windows: the
# same descriptions as on Linux (platform/win/Resources.cmake), laid out by the same tool and
# compiled by windres into the module's own resource section, where the system's
# FindResourceW, LoadStringW and GetFileVersionInfoW read them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(BIDHAVEN_RC_TOOL ${CMAKE_CURRENT_LIST_DIR}/rc/bidhaven_rc.py CACHE INTERNAL "resource compiler")

function(bidhaven_add_resources target)
  cmake_parse_arguments(A "" "DESCRIPTION" "DEPENDS" ${ARGN})
  if(NOT A_DESCRIPTION)
    message(FATAL_ERROR "bidhaven_add_resources(${target}): DESCRIPTION is required")
  endif()
  get_filename_component(desc ${A_DESCRIPTION} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(descdir ${desc} DIRECTORY)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind exe)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(kind dll)
  else()
    message(FATAL_ERROR "bidhaven_add_resources(${target}): only executables and DLLs carry resources")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.rsrc)
  configure_file(${desc} ${out}/description.json @ONLY)
  add_custom_command(
    OUTPUT ${out}/resources.o
    COMMAND ${Python3_EXECUTABLE} ${BIDHAVEN_RC_TOOL}
            --description ${out}/description.json --base-dir ${descdir} --kind ${kind}
            --out-dir ${out} --rc ${out}/resources.rc
            --depfile ${out}/resources.d --target ${out}/resources.o
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${out}/resources.rc -o ${out}/resources.o
    DEPENDS ${BIDHAVEN_RC_TOOL} ${out}/description.json ${A_DEPENDS}
    DEPFILE ${out}/resources.d
    COMMENT "Compiling resources of ${target}"
    VERBATIM)
  set_source_files_properties(${out}/resources.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${out}/resources.o)
endfunction()
