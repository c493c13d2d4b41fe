# Runs the reference host tool from the unpacked release archive, with nothing
# from the build tree in reach: it must use the library the archive ships.
# It prints the frames of the worked example (N100, 10 words, station 1), then
# writes two words to its built-in simulated controller and reads them back.
#
# Variables: ROOT (the unpacked archive's top folder), TOOL (its path inside),
# DRIVER (the library to name with --driver, if the tool is not to find it by
# itself), SYSTEM, EMULATOR (Wine of the tool's width, for the Windows
# archive), VERSION, HAVE_TOOL (0 or 1), SKIPPED (the marker the archive test
# leaves when it made no archive).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT HAVE_TOOL)
  # ctest reports the test as skipped on this line.
  message("PLCRTU-SKIP: this build has no reference host tool (target plcrtu_tool), so the archive carries none to run")
  return()
endif()
if(SKIPPED AND EXISTS ${SKIPPED})
  file(READ ${SKIPPED} why)
  message("PLCRTU-SKIP: no archive was made: ${why}")
  return()
endif()
if(NOT EXISTS ${ROOT}/${TOOL})
  message(FATAL_ERROR "the unpacked archive has no ${TOOL} under ${ROOT}")
endif()

# Nothing may point the tool at the build's library.
set(env --unset=PLCRTU_DRIVER --unset=LD_LIBRARY_PATH WINEPATH=)
if(SYSTEM STREQUAL "Windows")
  set(tool ${EMULATOR} ${ROOT}/${TOOL})
else()
  set(tool ${ROOT}/${TOOL})
endif()
if(DRIVER)
  list(APPEND tool --driver ${DRIVER})
endif()

run("${TOOL} --version" COMMAND ${tool} --version ENV ${env} WORKING_DIRECTORY ${ROOT})
expect_match("${run_output}" "${TOOL} --version" "plcrtu ${VERSION}")

run("${TOOL} frames read N100 10" COMMAND ${tool} frames read N100 10 ENV ${env} WORKING_DIRECTORY ${ROOT})
message(STATUS "${run_output}")
expect_match("${run_output}" "${TOOL} frames read N100 10" " 8 +25 +3 +20 +100 .* 01 03 00 64 00 0A 84 12")

run("${TOOL} write N100 0x1234 7 then read N100 2"
  COMMAND ${tool} --sim write N100 0x1234 7 then read N100 2 ENV ${env} WORKING_DIRECTORY ${ROOT})
message(STATUS "${run_output}")
expect_match("${run_output}" "${TOOL} write then read"
  "wrote 2 words, N100..N101" "N100 +4660 +0x1234" "N101 +7 +0x0007")
