# Makes the release archive with cpack, unpacks it and checks what a host
# developer finds in it: exactly the expected files, headers and documents
# equal to the sources, and a library that exports DllFun and nothing else. On
# Windows each width is a folder of its own (x86/, x64/) whose DLL must be of
# that width, import only the system's own DLLs and carry its version
# resource, and whose module-definition file and MSVC import library must name
# the DLL's one export.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_ROOT, SYSTEM (Linux or Windows),
# CPACK_GEN (ZIP or TGZ), PACKAGE_FILE_NAME, VERSION, DESCRIPTION, LIBDIR,
# DOCDIR, CONFIG (build type, lower case), HAVE_TOOL (0 or 1), HAVE_SPARKPLUG
# (the tool has the Sparkplug B north), OBJDUMP,
# WINDRES, NM, SANITIZED (0 or 1); for Windows ARCHES (x86, x64 or both),
# OBJDUMP_<arch>, WINDRES_<arch>, READOBJ (llvm-readobj), X86_BUILD (the x86
# build tree packed by an x64 build), REQUIRE_ALL (1: a missing x86 tree is a
# failure, not a skip).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

if(X86_BUILD AND NOT EXISTS ${X86_BUILD}/bin/plcrtu.dll)
  set(why "the x86 build tree ${X86_BUILD} has no bin/plcrtu.dll to pack beside this build's: build the win32 preset first")
  if(REQUIRE_ALL)
    message(FATAL_ERROR "${why}")
  endif()
  # ctest reports the test as skipped on this line; the tests of the tools
  # in the archive skip on the marker.
  file(WRITE ${WORK_DIR}/skipped "${why}\n")
  message("PLCRTU-SKIP: ${why}")
  return()
endif()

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
set(dev
  include/plcrtu/plcrtu.h include/plcrtu/plcrtu_version.h
  ${cmakedir}/plcrtuConfig.cmake ${cmakedir}/plcrtuConfigVersion.cmake
  ${cmakedir}/plcrtuTargets.cmake ${cmakedir}/plcrtuTargets-${CONFIG}.cmake)
if(DOCDIR STREQUAL ".")
  set(want README.md LICENSE CHANGELOG.md)
else()
  set(want ${DOCDIR}/README.md ${DOCDIR}/LICENSE ${DOCDIR}/CHANGELOG.md)
endif()
# With the tool comes the host library: its header, the Python package's
# sources and (when mcs was there to build it) the C# assembly.
if(HAVE_TOOL)
  list(APPEND dev include/plcrtu/plcrtu_host.h share/plcrtu/python/README.md share/plcrtu/python/plcrtu_build.py
    share/plcrtu/python/pyproject.toml)
  file(GLOB pyfiles RELATIVE ${SOURCE_ROOT}/bindings/python/src/plcrtu ${SOURCE_ROOT}/bindings/python/src/plcrtu/*.py)
  foreach(f IN LISTS pyfiles ITEMS py.typed)
    list(APPEND dev share/plcrtu/python/src/plcrtu/${f})
  endforeach()
endif()
if(SYSTEM STREQUAL "Windows")
  set(csdir bin)
else()
  set(csdir ${LIBDIR})
endif()
if(HAVE_TOOL AND HAVE_CS)
  list(APPEND dev ${csdir}/Plcrtu.dll ${csdir}/Plcrtu.dll.config)
endif()
if(SYSTEM STREQUAL "Windows")
  # Each width is a prefix of its own.
  set(prefixes ${ARCHES})
  foreach(arch IN LISTS ARCHES)
    foreach(f IN LISTS dev ITEMS bin/plcrtu.dll ${LIBDIR}/plcrtu.lib ${LIBDIR}/plcrtu.def ${LIBDIR}/msvc/plcrtu.lib)
      list(APPEND want ${arch}/${f})
    endforeach()
    if(HAVE_TOOL)
      foreach(f IN ITEMS bin/plcrtu.exe bin/plcrtu_host.dll ${LIBDIR}/plcrtu_host.lib ${LIBDIR}/plcrtu_host.def
              ${LIBDIR}/msvc/plcrtu_host.lib)
        list(APPEND want ${arch}/${f})
      endforeach()
    endif()
  endforeach()
else()
  set(prefixes .)
  set(library ${LIBDIR}/libplcrtu.so.${VERSION})
  list(APPEND want ${dev} ${library} ${LIBDIR}/libplcrtu.so ${LIBDIR}/libplcrtu.so.1 ${LIBDIR}/pkgconfig/plcrtu.pc)
  if(HAVE_TOOL)
    list(APPEND want bin/plcrtu ${DOCDIR}/examples/plcrtu.toml ${DOCDIR}/examples/sparkplug-command
      lib/systemd/system/plcrtu-serve@.service lib/systemd/system/plcrtu-serve-tty@.service
      ${LIBDIR}/libplcrtu_host.so ${LIBDIR}/libplcrtu_host.so.1
      ${LIBDIR}/libplcrtu_host.so.${VERSION} ${LIBDIR}/pkgconfig/plcrtu_host.pc)
  endif()
  if(HAVE_SPARKPLUG)
    # The schema's licence has its source ship with the tool built from it.
    list(APPEND want ${DOCDIR}/sparkplug_b.proto)
  endif()
endif()
if(NOT HAVE_TOOL)
  message(STATUS "no plcrtu_tool target in this build: the archive holds no tool")
endif()
expect_files(${root} "${PACKAGE_FILE_NAME}" ${want})

# The shipped texts are the sources themselves.
set(docprefix ${DOCDIR}/)
if(DOCDIR STREQUAL ".")
  set(docprefix "")
endif()
set(pairs
    "${docprefix}README.md=${SOURCE_ROOT}/README.md"
    "${docprefix}LICENSE=${SOURCE_ROOT}/LICENSE"
    "${docprefix}CHANGELOG.md=${SOURCE_ROOT}/CHANGELOG.md")
foreach(p IN LISTS prefixes)
  list(APPEND pairs
    "${p}/include/plcrtu/plcrtu.h=${SOURCE_ROOT}/include/plcrtu/plcrtu.h"
    "${p}/include/plcrtu/plcrtu_version.h=${BUILD_DIR}/include/plcrtu/plcrtu_version.h")
endforeach()
foreach(pair IN LISTS pairs)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shipped)
  list(GET pair 1 source)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${root}/${shipped} ${source} RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${shipped} in the archive differs from ${source}")
  endif()
endforeach()
foreach(p IN LISTS prefixes)
  file(READ ${root}/${p}/include/plcrtu/plcrtu_version.h vh)
  expect_match("${vh}" "${p}/include/plcrtu/plcrtu_version.h" "#define PLCRTU_VERSION \"${VERSION}\"")
endforeach()

if(SYSTEM STREQUAL "Windows")
  foreach(arch IN LISTS ARCHES)
    set(library ${arch}/bin/plcrtu.dll)
    set(objdump ${OBJDUMP_${arch}})
    run("objdump -p ${library}" COMMAND ${objdump} -p ${root}/${library})
    set(pe "${run_output}")
    if(arch STREQUAL "x64")
      expect_match("${pe}" "${library}" "file format pei-x86-64" "Magic[ \t]+020b[ \t]+\\(PE32\\+\\)")
    else()
      expect_match("${pe}" "${library}" "file format pei-i386" "Magic[ \t]+010b[ \t]+\\(PE32\\)")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${pe}")
    string(REPLACE "DLL Name: " "" imports "${imports}")
    if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
      message(FATAL_ERROR "${library} must import only KERNEL32.dll and msvcrt.dll; it imports: ${imports}")
    endif()
    string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table\n" "" names "${pe}")
    string(REGEX REPLACE "\n\n.*" "" names "${names}")
    string(REGEX MATCHALL "\\] [^\n]+" exports "${names}")
    string(REPLACE "] " "" exports "${exports}")
    if(NOT exports STREQUAL "DllFun")
      message(FATAL_ERROR "${library} must export exactly DllFun; it exports: ${exports}")
    endif()
    message(STATUS "${library} imports ${imports} and exports ${exports}")

    # The module-definition file names exactly what the DLL exports.
    file(STRINGS ${root}/${arch}/${LIBDIR}/plcrtu.def def REGEX "^[^;]")
    set(defexports "")
    set(inexports FALSE)
    foreach(line IN LISTS def)
      string(STRIP "${line}" line)
      if(line MATCHES "^LIBRARY +(.+)$")
        set(deflib "${CMAKE_MATCH_1}")
      elseif(line STREQUAL "EXPORTS")
        set(inexports TRUE)
      elseif(inexports AND NOT line STREQUAL "")
        list(APPEND defexports "${line}")
      endif()
    endforeach()
    if(NOT deflib STREQUAL "plcrtu.dll" OR NOT defexports STREQUAL exports)
      message(FATAL_ERROR "${arch}/${LIBDIR}/plcrtu.def names library '${deflib}' and exports [${defexports}]; the DLL is plcrtu.dll with [${exports}]")
    endif()

    # The MSVC import library: one short import entry, DllFun from plcrtu.dll
    # by its plain name, under the C name of the width.
    run("llvm-readobj ${arch}/${LIBDIR}/msvc/plcrtu.lib" COMMAND ${READOBJ} ${root}/${arch}/${LIBDIR}/msvc/plcrtu.lib)
    string(REGEX MATCHALL "File: [^\n]*\nFormat: COFF-import-file\n((Type|Name type|Export name|Symbol): [^\n]*\n)*"
      entries "${run_output}")
    list(LENGTH entries n)
    if(arch STREQUAL "x64")
      set(cname DllFun)
      set(nametype name)
    else()
      set(cname _DllFun)
      set(nametype noprefix)
    endif()
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "${arch}/${LIBDIR}/msvc/plcrtu.lib holds ${n} short import entries, not 1:\n${run_output}")
    endif()
    expect_match("${entries}" "${arch}/${LIBDIR}/msvc/plcrtu.lib"
      "File: plcrtu.dll\n" "Type: code\n" "Name type: ${nametype}\n" "Symbol: __imp_${cname}\n" "Symbol: ${cname}\n")
    message(STATUS "${arch}/${LIBDIR}/msvc/plcrtu.lib: short import of ${cname} from plcrtu.dll, name type ${nametype}")

    # The version resource, decompiled from the shipped DLL.
    string(REPLACE "." ", " numeric "${VERSION}, 0")
    run("windres -i ${library} -O rc" COMMAND ${WINDRES_${arch}} -i ${root}/${library} -O rc)
    set(rc "${run_output}")
    expect_match("${rc}" "${library} version resource"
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
    message(STATUS "${library} version resource:\n${shown}")
  endforeach()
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
