# Helpers shared by the packaging test scripts (run with cmake -P).
cmake_minimum_required(VERSION 3.25)

# run(<what> COMMAND... [ENV name=value...]): runs a command, fails the test
# with its output and the step's name if it does not exit 0. The output is in
# run_output afterwards.
function(run what)
  cmake_parse_arguments(PARSE_ARGV 1 R "" "WORKING_DIRECTORY" "COMMAND;ENV")
  set(cmd ${R_COMMAND})
  if(R_ENV)
    set(cmd ${CMAKE_COMMAND} -E env ${R_ENV} ${cmd})
  endif()
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${R_COMMAND}")
    message(FATAL_ERROR "${what} failed (exit ${rc}):\n  ${shown}\n${out}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# expect_files(<dir> <what> files...): the files under dir, symlinks included,
# must be exactly the ones listed.
function(expect_files dir what)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  set(want ${ARGN})
  list(SORT found)
  list(SORT want)
  if(NOT found STREQUAL want)
    set(missing ${want})
    list(REMOVE_ITEM missing ${found})
    set(extra ${found})
    list(REMOVE_ITEM extra ${want})
    string(REPLACE ";" "\n    " missing "${missing}")
    string(REPLACE ";" "\n    " extra "${extra}")
    string(REPLACE ";" "\n    " found "${found}")
    message(FATAL_ERROR "${what} under ${dir} is not as expected.\n"
      "  missing:\n    ${missing}\n  unexpected:\n    ${extra}\n  found:\n    ${found}")
  endif()
  list(LENGTH found n)
  message(STATUS "${what}: the ${n} expected files")
endfunction()

# expect_match(<text> <what> regex...): every regex must match text.
function(expect_match text what)
  foreach(re IN LISTS ARGN)
    if(NOT text MATCHES "${re}")
      message(FATAL_ERROR "${what}: no match for '${re}' in:\n${text}")
    endif()
  endforeach()
endfunction()
