# The host library exports exactly the calls its .def file lists, each
# declared by its header, and (a DLL) imports only system DLLs: the driver's
# export check, given the host library's names.
#   cmake -D TOOL=<nm or objdump> -D FORMAT=elf|pe -D LIBRARY=<file> -D DEF=plcrtu_host.def
#         -D HEADER=plcrtu_host.h -D CHECK_EXPORTS=tests/driver/check_exports.cmake -P check_host_exports.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${DEF} deflines REGEX "^    plcrtu_host_")
set(EXPORTS "")
file(READ ${HEADER} header)
foreach(line IN LISTS deflines)
  string(STRIP "${line}" name)
  if(NOT header MATCHES "PLCRTU_HOST_CALL ${name}\\(")
    message(FATAL_ERROR "${DEF} lists ${name}, which ${HEADER} does not declare")
  endif()
  list(APPEND EXPORTS ${name})
endforeach()
# Every call the header declares is listed.
string(REGEX MATCHALL "PLCRTU_HOST_CALL plcrtu_host_[a-z_]+\\(" declared "${header}")
list(LENGTH declared ndeclared)
list(LENGTH EXPORTS nlisted)
if(NOT ndeclared EQUAL nlisted)
  message(FATAL_ERROR "${HEADER} declares ${ndeclared} calls, ${DEF} lists ${nlisted}")
endif()
set(ALSO_IMPORTS WS2_32.dll)
include(${CHECK_EXPORTS})
