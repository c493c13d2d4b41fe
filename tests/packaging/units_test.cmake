# The systemd unit templates as the Debian package ships them, checked by
# systemd itself in a root of their own: the package's files beside this
# machine's units (the targets they name). An instance of each template must
# pass `systemd-analyze verify` without a word (it exits 0 on a misspelt key
# and only says so), and its sandbox must keep the exposure that
# `systemd-analyze security` rates within THRESHOLD (tenths: 20 is 2.0).
#
# The systemd-analyze commands that DOC (docs/installing.md) shows are run
# too, in that root, so that the page shows commands that work.
#
# Variables: PACKAGE_ROOT (the unpacked packages), WORK_DIR, SYSTEMD_ANALYZE,
# SYSTEM_UNITS (this machine's unit folder), THRESHOLD, DOC.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT SYSTEMD_ANALYZE)
  message(FATAL_ERROR "no systemd-analyze: install Debian's systemd (it is in .ci/packages)")
endif()
if(NOT EXISTS ${PACKAGE_ROOT}/usr/bin/plcrtu)
  message(FATAL_ERROR "${PACKAGE_ROOT} holds no unpacked package: packaging_deb makes it")
endif()
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${root}/usr/lib/systemd)
file(COPY ${SYSTEM_UNITS}/ DESTINATION ${root}/usr/lib/systemd/system)
file(COPY ${PACKAGE_ROOT}/ DESTINATION ${root})
# What the units run beside plcrtu, as a system has it: ExecReload's kill.
file(COPY /bin/kill DESTINATION ${root}/bin FOLLOW_SYMLINK_CHAIN)

math(EXPR whole "${THRESHOLD} / 10")
math(EXPR tenth "${THRESHOLD} % 10")
set(shown ${whole}.${tenth})
foreach(unit plcrtu-serve@plant.service plcrtu-serve-tty@ttyUSB0.service)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --root=${root} ${unit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${unit} (exit ${rc}):\n${out}")
  endif()
  message(STATUS "systemd-analyze verify ${unit}: ok")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --root=${root} --threshold=${THRESHOLD} ${unit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "Overall exposure level for [^\n]*" level "${out}")
  if(NOT rc EQUAL 0 OR level STREQUAL "")
    message(FATAL_ERROR "systemd-analyze security ${unit}: exposure above ${shown} (exit ${rc}):\n${out}")
  endif()
  message(STATUS "${level} (at most ${shown})")
endforeach()

file(STRINGS ${DOC} shown_commands REGEX "^    systemd-analyze ")
set(verified 0)
foreach(line IN LISTS shown_commands)
  string(REGEX REPLACE "^    systemd-analyze ([a-z]+)" "\\1 --root=${root}" args "${line}")
  separate_arguments(args UNIX_COMMAND "${args}")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(STRIP "${line}" line)
  if(NOT rc EQUAL 0 OR (line MATCHES "^systemd-analyze verify " AND NOT out STREQUAL ""))
    message(FATAL_ERROR "${DOC} shows '${line}', which fails on the package's units (exit ${rc}):\n${out}")
  endif()
  if(line MATCHES "^systemd-analyze verify ")
    math(EXPR verified "${verified} + 1")
  endif()
  message(STATUS "${line}: ok")
endforeach()
if(verified EQUAL 0)
  message(FATAL_ERROR "${DOC} shows no systemd-analyze verify of the units")
endif()
