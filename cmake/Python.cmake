# plcrtu_require_python(IMPORTS PACKAGES): sets PLCRTU_PYTHON3 to Debian's
# python3 (the one with the Debian modules the tests use, whatever python3
# comes first on the PATH) and stops the configure, naming the Debian
# packages, when it cannot import every module of IMPORTS (a comma list).
function(plcrtu_require_python imports packages)
  find_program(PLCRTU_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT PLCRTU_PYTHON3)
    find_program(PLCRTU_PYTHON3 NAMES python3 REQUIRED)
  endif()
  execute_process(COMMAND ${PLCRTU_PYTHON3} -c "import ${imports}" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing)
    message(FATAL_ERROR "${PLCRTU_PYTHON3} cannot import ${imports} (Debian ${packages})")
  endif()
endfunction()
