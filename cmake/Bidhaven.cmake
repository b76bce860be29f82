# Project-wide compile settings and helpers.

add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)

if(BIDHAVEN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BIDHAVEN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BIDHAVEN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BIDHAVEN_SANITIZE must be address, thread or empty")
endif()

# Shared libraries find each other in the build tree and, once installed, beside themselves.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# bidhaven_library(NAME [SHARED|STATIC] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Platform libraries are shared: process-wide tables (loaded modules, apartments, object
# handles) must exist once per process, also when a dlopened module links them too. On
# Windows those tables are the system's own, so libraries are static unless SHARED is given.
function(bidhaven_library name)
  cmake_parse_arguments(A "STATIC;SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_STATIC OR (WIN32 AND NOT A_SHARED))
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# bidhaven_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable per module; each test case runs in its own process with its
# own private machine root (tests/support/test_main.cpp), so tests never share state.
function(bidhaven_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE bidhaven_test_main ${A_LIBS})
  # NO_PRETTY_VALUES: a case's name is its generated name (or index), never its printed value,
  # which for a struct is raw bytes with addresses that change from run to run.
  if(NOT A_LABELS)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      PROPERTIES LABELS ${name} TIMEOUT 300)
    return()
  endif()
  if("threads" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY BIDHAVEN_THREAD_TESTS ${name})
  endif()
  # gtest_discover_tests flattens its PROPERTIES into one list, so a second label would be
  # read as a property name: the labels are set by a file ctest reads after the tests are
  # discovered. (Threaded tests keep ctest's default time limit: they run under TSan too.)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_LIST ${name}_TESTS)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file} "if(DEFINED ${name}_TESTS)\n"
                            "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS};${name}\")\n"
                            "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/BidhavenWindows.cmake)
  return()
endif()

# Type libraries compiled at build time (bidhaven_add_typelib).
include(${CMAKE_CURRENT_LIST_DIR}/BidhavenTypelib.cmake)

# bidhaven_add_resources(): resources (version block, strings, blobs) compiled into a module.
include(${CMAKE_CURRENT_LIST_DIR}/../platform/win/Resources.cmake)
