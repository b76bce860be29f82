# Runs run.mjs for one browser, or reports a skip when what it needs is not installed. CMake
# before 3.29 has no way to end a script with a chosen status, so the skip is told by its line
# (the test's SKIP_REGULAR_EXPRESSION), not by an exit code.
set(exe /usr/bin/${BROWSER})
if(BROWSER STREQUAL "firefox")
  set(exe /usr/bin/firefox-esr)
endif()
get_filename_component(dir ${SCRIPT} DIRECTORY)
if(NOT NODE OR NOT EXISTS ${exe} OR NOT EXISTS ${dir}/node_modules/puppeteer-core)
  message(FATAL_ERROR "skipped: needs node, ${exe} and `npm ci` in ${dir}")
endif()
execute_process(COMMAND ${NODE} ${SCRIPT} --browser ${BROWSER} --build ${BUILD} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "browser tests failed in ${BROWSER}")
endif()
