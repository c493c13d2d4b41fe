# Makes the release archive with cpack, unpacks it and checks what a host
# developer finds in it: exactly the expected files, headers and documents
# equal to the sources, and a library that exports DllFun and nothing else. On
# Windows the DLL must import only the system's own DLLs and carry its version
# resource.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_ROOT, SYSTEM (Linux or Windows),
# CPACK_GEN (ZIP or TGZ), PACKAGE_FILE_NAME, VERSION, DESCRIPTION, LIBDIR,
# DOCDIR, CONFIG (build type, lower case), HAVE_TOOL (0 or 1), OBJDUMP,
# WINDRES, NM, SANITIZED (0 or 1).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

run("cpack -G ${CPACK_GEN}" COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
  cpack -G ${CPACK_GEN} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
if(CPACK_GEN STREQUAL "ZIP")
  set(archive ${WORK_DIR}/cpack/${PACKAGE_FILE_NAME}.zip)
else()
  set(archive ${WORK_DIR}/cpack/${PACKAGE_FILE_NAME}.tar.gz)
endif()
if(NOT EXISTS ${archive})
  file(GLOB made ${WORK_DIR}/cpack/*)
  message(FATAL_ERROR "cpack made no ${archive}; it made: ${made}")
endif()
run("unpack ${archive}" COMMAND ${CMAKE_COMMAND} -E tar xf ${archive}
  WORKING_DIRECTORY ${WORK_DIR}/unpacked)

set(root ${WORK_DIR}/unpacked/${PACKAGE_FILE_NAME})
if(CONFIG STREQUAL "")
  set(CONFIG noconfig)
endif()
set(cmakedir ${LIBDIR}/cmake/plcrtu)
set(want
  include/plcrtu/plcrtu.h include/plcrtu/plcrtu_version.h
  ${cmakedir}/plcrtuConfig.cmake ${cmakedir}/plcrtuConfigVersion.cmake
  ${cmakedir}/plcrtuTargets.cmake ${cmakedir}/plcrtuTargets-${CONFIG}.cmake)
if(DOCDIR STREQUAL ".")
  list(APPEND want README.md LICENSE CHANGELOG.md)
else()
  list(APPEND want ${DOCDIR}/README.md ${DOCDIR}/LICENSE ${DOCDIR}/CHANGELOG.md)
endif()
if(SYSTEM STREQUAL "Windows")
  set(library bin/plcrtu.dll)
  set(tool bin/plcrtu.exe)
  list(APPEND want ${library} ${LIBDIR}/plcrtu.lib)
else()
  set(library ${LIBDIR}/libplcrtu.so.${VERSION})
  set(tool bin/plcrtu)
  list(APPEND want ${library} ${LIBDIR}/libplcrtu.so ${LIBDIR}/libplcrtu.so.1 ${LIBDIR}/pkgconfig/plcrtu.pc)
endif()
if(HAVE_TOOL)
  list(APPEND want ${tool})
else()
  message(STATUS "no plcrtu_tool target in this build: the archive holds no ${tool}")
endif()
expect_files(${root} "${PACKAGE_FILE_NAME}" ${want})

# The shipped texts are the sources themselves.
set(docprefix ${DOCDIR}/)
if(DOCDIR STREQUAL ".")
  set(docprefix "")
endif()
foreach(pair
    "include/plcrtu/plcrtu.h=${SOURCE_ROOT}/include/plcrtu/plcrtu.h"
    "include/plcrtu/plcrtu_version.h=${BUILD_DIR}/include/plcrtu/plcrtu_version.h"
    "${docprefix}README.md=${SOURCE_ROOT}/README.md"
    "${docprefix}LICENSE=${SOURCE_ROOT}/LICENSE"
    "${docprefix}CHANGELOG.md=${SOURCE_ROOT}/CHANGELOG.md")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shipped)
  list(GET pair 1 source)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${root}/${shipped} ${source} RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${shipped} in the archive differs from ${source}")
  endif()
endforeach()
file(READ ${root}/include/plcrtu/plcrtu_version.h vh)
expect_match("${vh}" "plcrtu_version.h" "#define PLCRTU_VERSION \"${VERSION}\"")

if(SYSTEM STREQUAL "Windows")
  run("objdump -p ${library}" COMMAND ${OBJDUMP} -p ${root}/${library})
  set(pe "${run_output}")
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${pe}")
  string(REPLACE "DLL Name: " "" imports "${imports}")
  if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
    message(FATAL_ERROR "plcrtu.dll must import only KERNEL32.dll and msvcrt.dll; it imports: ${imports}")
  endif()
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table\n" "" names "${pe}")
  string(REGEX REPLACE "\n\n.*" "" names "${names}")
  string(REGEX MATCHALL "\\] [^\n]+" exports "${names}")
  string(REPLACE "] " "" exports "${exports}")
  if(NOT exports STREQUAL "DllFun")
    message(FATAL_ERROR "plcrtu.dll must export exactly DllFun; it exports: ${exports}")
  endif()
  message(STATUS "plcrtu.dll imports ${imports} and exports ${exports}")

  # The version resource, decompiled from the shipped DLL.
  string(REPLACE "." ", " numeric "${VERSION}, 0")
  run("windres -i ${library} -O rc" COMMAND ${WINDRES} -i ${root}/${library} -O rc)
  set(rc "${run_output}")
  expect_match("${rc}" "plcrtu.dll version resource"
    "VERSIONINFO"
    "FILEVERSION ${numeric}\n"
    "PRODUCTVERSION ${numeric}\n"
    "FILETYPE 0x2\n"
    "VALUE \"FileVersion\", \"${VERSION}\""
    "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"ProductName\", \"plcrtu\""
    "VALUE \"FileDescription\", \"${DESCRIPTION}\""
    "VALUE \"OriginalFilename\", \"plcrtu.dll\"")
  string(REGEX MATCH "1 VERSIONINFO.*END\n" shown "${rc}")
  message(STATUS "plcrtu.dll version resource:\n${shown}")
else()
  run("objdump -p ${library}" COMMAND ${OBJDUMP} -p ${root}/${library})
  expect_match("${run_output}" "libplcrtu SONAME" "SONAME +libplcrtu\\.so\\.1\n")
  run("nm -D --defined-only ${library}" COMMAND ${NM} -D --defined-only ${root}/${library})
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" syms "${run_output}")
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" syms "${syms}")
  if(SANITIZED)
    # The sanitizers' type checks add type-info symbols of their own; only a
    # plain build can show the export list a host gets.
    if(NOT "DllFun" IN_LIST syms)
      message(FATAL_ERROR "libplcrtu.so does not export DllFun; it exports: ${syms}")
    endif()
    message(STATUS "libplcrtu.so exports DllFun (sanitized build: the exact export list is not checked)")
  else()
    if(NOT syms STREQUAL "DllFun")
      message(FATAL_ERROR "libplcrtu.so must export exactly DllFun; it exports: ${syms}")
    endif()
    message(STATUS "libplcrtu.so exports ${syms}")
  endif()
endif()
