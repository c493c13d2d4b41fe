# Makes the Debian package with cpack and checks it as dpkg sees it: its
# control fields, exactly the expected files under /usr, the shipped unit
# templates and example equal to their sources, the driver's shlibs entry.
# Leaves the package unpacked in WORK_DIR/root for the unit test.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_ROOT, VERSION, LIBDIR, DOCDIR,
# CONFIG (build type, lower case), HAVE_CS (the C# assembly was built).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cpack -G DEB" COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
  cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
run("dpkg --print-architecture" COMMAND dpkg --print-architecture)
string(STRIP "${run_output}" arch)
set(deb ${WORK_DIR}/cpack/plcrtu_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK_DIR}/cpack/*)
  message(FATAL_ERROR "cpack made no ${deb}; it made: ${made}")
endif()
file(WRITE ${WORK_DIR}/deb-path ${deb})

run("dpkg-deb --info" COMMAND dpkg-deb --info ${deb})
expect_match("${run_output}" "control fields"
  "\n Package: plcrtu\n" "\n Version: ${VERSION}\n" "\n Architecture: ${arch}\n"
  "\n Depends: [^\n]*libc6 " "\n Depends: [^\n]*libstdc\\+\\+6 "
  "\n Maintainer: [^\n]+ <[^\n]+>\n")
# No maintainer script but ldconfig's: nothing else runs as root at install.
expect_match("${run_output}" "maintainer scripts" " postinst +#!/bin/sh" " postrm +#!/bin/sh")
run("dpkg-deb --ctrl-tarfile" COMMAND dpkg-deb --ctrl-tarfile ${deb} OUTPUT_FILE ${WORK_DIR}/control.tar)
file(MAKE_DIRECTORY ${WORK_DIR}/control)
run("unpack the control files" COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/control.tar
  WORKING_DIRECTORY ${WORK_DIR}/control)
file(READ ${WORK_DIR}/control/shlibs shlibs)
expect_match("${shlibs}" "shlibs" "^libplcrtu 1 plcrtu \\(>= ${VERSION}\\)")
foreach(script postinst postrm)
  file(READ ${WORK_DIR}/control/${script} body)
  string(REGEX REPLACE "#[^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${body}")
  if(NOT rest STREQUAL "")
    message(FATAL_ERROR "${script} does more than run ldconfig:\n${body}")
  endif()
endforeach()

run("dpkg-deb -x" COMMAND dpkg-deb -x ${deb} ${WORK_DIR}/root)
set(cmakedir usr/${LIBDIR}/cmake/plcrtu)
set(units usr/lib/systemd/system/plcrtu-serve@.service usr/lib/systemd/system/plcrtu-serve-tty@.service)
set(example usr/${DOCDIR}/examples/plcrtu.toml)
set(helper usr/${DOCDIR}/examples/sparkplug-command)
# The host library, the Python package's sources and (built by mcs) the C# assembly.
set(hostfiles usr/include/plcrtu/plcrtu_host.h
  usr/${LIBDIR}/libplcrtu_host.so usr/${LIBDIR}/libplcrtu_host.so.1 usr/${LIBDIR}/libplcrtu_host.so.${VERSION}
  usr/${LIBDIR}/pkgconfig/plcrtu_host.pc
  usr/share/plcrtu/python/README.md usr/share/plcrtu/python/plcrtu_build.py usr/share/plcrtu/python/pyproject.toml)
file(GLOB pyfiles RELATIVE ${SOURCE_ROOT}/bindings/python/src/plcrtu ${SOURCE_ROOT}/bindings/python/src/plcrtu/*.py)
foreach(f IN LISTS pyfiles ITEMS py.typed)
  list(APPEND hostfiles usr/share/plcrtu/python/src/plcrtu/${f})
endforeach()
if(HAVE_CS)
  list(APPEND hostfiles usr/${LIBDIR}/Plcrtu.dll usr/${LIBDIR}/Plcrtu.dll.config)
endif()
expect_files(${WORK_DIR}/root "the Debian package"
  ${hostfiles}
  usr/bin/plcrtu
  usr/include/plcrtu/plcrtu.h usr/include/plcrtu/plcrtu_version.h
  usr/${LIBDIR}/libplcrtu.so usr/${LIBDIR}/libplcrtu.so.1 usr/${LIBDIR}/libplcrtu.so.${VERSION}
  usr/${LIBDIR}/pkgconfig/plcrtu.pc
  ${cmakedir}/plcrtuConfig.cmake ${cmakedir}/plcrtuConfigVersion.cmake
  ${cmakedir}/plcrtuTargets.cmake ${cmakedir}/plcrtuTargets-${CONFIG}.cmake
  ${units} ${example} ${helper}
  usr/${DOCDIR}/README.md usr/${DOCDIR}/LICENSE usr/${DOCDIR}/CHANGELOG.md)
foreach(pair
    "usr/lib/systemd/system/plcrtu-serve@.service=dist/systemd/plcrtu-serve@.service"
    "usr/lib/systemd/system/plcrtu-serve-tty@.service=dist/systemd/plcrtu-serve-tty@.service"
    "${example}=dist/plcrtu.toml"
    "${helper}=dist/sparkplug-command"
    "usr/include/plcrtu/plcrtu.h=include/plcrtu/plcrtu.h")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shipped)
  list(GET pair 1 source)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/root/${shipped} ${SOURCE_ROOT}/${source}
    RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${shipped} in the package differs from ${source}")
  endif()
endforeach()
# The tool from the package finds the package's library beside it, in
# ../lib, with nothing set.
run("plcrtu --version from the package" COMMAND ${WORK_DIR}/root/usr/bin/plcrtu --version)
expect_match("${run_output}" "plcrtu --version" "^plcrtu ${VERSION}\n$")
run("plcrtu frames from the package" COMMAND ${WORK_DIR}/root/usr/bin/plcrtu frames read N100 10)
expect_match("${run_output}" "plcrtu frames read N100 10" "01 03 00 64 00 0A 84 12")
