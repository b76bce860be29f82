# bidhaven_add_resources(<target> DESCRIPTION <file.json> [DEPENDS <file>...])
#
# Compiles the resources described in <file.json> (see platform/README.md) into <target>, a
# shared library or an executable, where FindResourceW/LoadStringW/GetFileVersionInfoW find
# them. The description first goes through configure_file(@ONLY), so it may name CMake
# variables (@PROJECT_VERSION@, @CMAKE_CURRENT_BINARY_DIR@/x.tlb); relative file names start
# from the description's folder. DEPENDS names files that other rules of the build generate
# (the build waits for them); files named in the description are tracked automatically.
# One description per target.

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
    # A program's symbols are not in its dynamic symbol table unless asked for; the resource
    # directory must be, so GetModuleHandleW(nullptr) finds it.
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=bidhaven_resource_directory")
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(kind dll)
  else()
    message(FATAL_ERROR "bidhaven_add_resources(${target}): only executables and shared libraries carry resources")
  endif()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.rsrc)
  configure_file(${desc} ${out}/description.json @ONLY)
  add_custom_command(
    OUTPUT ${out}/resources.o
    COMMAND ${Python3_EXECUTABLE} ${BIDHAVEN_RC_TOOL}
            --description ${out}/description.json --base-dir ${descdir} --kind ${kind}
            --out-dir ${out} --asm ${out}/resources.S
            --depfile ${out}/resources.d --target ${out}/resources.o
    COMMAND ${CMAKE_C_COMPILER} -c ${out}/resources.S -o ${out}/resources.o
    DEPENDS ${BIDHAVEN_RC_TOOL} ${out}/description.json ${A_DEPENDS}
    DEPFILE ${out}/resources.d
    COMMENT "Compiling resources of ${target}"
    VERBATIM)
  set_source_files_properties(${out}/resources.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${out}/resources.o)
endfunction()
