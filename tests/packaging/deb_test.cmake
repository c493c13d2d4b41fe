# Makes the Debian packages with cpack and checks them as dpkg sees them:
# each package's control fields and Depends, exactly its expected files, the
# libraries in the multiarch folder with their SONAME links, the shlibs, the
# maintainer scripts, a copyright file in each, the shipped units and
# example equal to their sources, the Depends as the documents give them. Leaves the three unpacked together in
# WORK_DIR/root for the unit test, and runs the tool from there.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_ROOT, VERSION, LIBDIR (the multiarch
# folder lib/<triplet>), DOCDIR, CONFIG (build type, lower case), HAVE_CS
# (the C# assembly was built), HAVE_SPARKPLUG, OBJDUMP, DOC (the page that
# lists the packages).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cpack -G DEB" COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
  cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
run("dpkg --print-architecture" COMMAND dpkg --print-architecture)
string(STRIP "${run_output}" arch)
set(packages plcrtu libplcrtu1 libplcrtu-dev)
file(GLOB made RELATIVE ${WORK_DIR}/cpack ${WORK_DIR}/cpack/*.deb)
set(want "")
foreach(p IN LISTS packages)
  list(APPEND want ${p}_${VERSION}_${arch}.deb)
endforeach()
list(SORT made)
list(SORT want)
if(NOT made STREQUAL want)
  message(FATAL_ERROR "cpack made ${made}, not ${want}")
endif()

# field(<deb> <name>): the control field in `value`.
function(field deb name)
  execute_process(COMMAND dpkg-deb -f ${deb} ${name} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -f ${deb} ${name} failed (exit ${rc})")
  endif()
  string(STRIP "${out}" out)
  set(value "${out}" PARENT_SCOPE)
endfunction()

if(NOT LIBDIR MATCHES "^lib/[^/]+-linux-[^/]+$")
  message(FATAL_ERROR "LIBDIR ${LIBDIR} is not the multiarch folder")
endif()
set(lib usr/${LIBDIR})
set(cmakedir ${lib}/cmake/plcrtu)
set(units usr/lib/systemd/system/plcrtu-serve@.service usr/lib/systemd/system/plcrtu-serve-tty@.service)
set(example usr/${DOCDIR}/examples/plcrtu.toml)
set(helper usr/${DOCDIR}/examples/sparkplug-command)
set(files_plcrtu usr/bin/plcrtu ${units} ${example} ${helper}
  usr/${DOCDIR}/README.md usr/${DOCDIR}/LICENSE usr/${DOCDIR}/CHANGELOG.md usr/share/doc/plcrtu/copyright)
if(HAVE_SPARKPLUG)
  list(APPEND files_plcrtu usr/${DOCDIR}/sparkplug_b.proto)
endif()
set(files_libplcrtu1 ${lib}/libplcrtu.so.1 ${lib}/libplcrtu.so.${VERSION}
  ${lib}/libplcrtu_host.so.1 ${lib}/libplcrtu_host.so.${VERSION} usr/share/doc/libplcrtu1/copyright)
set(files_libplcrtu-dev usr/include/plcrtu/plcrtu.h usr/include/plcrtu/plcrtu_version.h
  usr/include/plcrtu/plcrtu_host.h ${lib}/libplcrtu.so ${lib}/libplcrtu_host.so
  ${lib}/pkgconfig/plcrtu.pc ${lib}/pkgconfig/plcrtu_host.pc
  ${cmakedir}/plcrtuConfig.cmake ${cmakedir}/plcrtuConfigVersion.cmake
  ${cmakedir}/plcrtuTargets.cmake ${cmakedir}/plcrtuTargets-${CONFIG}.cmake
  usr/share/plcrtu/python/README.md usr/share/plcrtu/python/plcrtu_build.py usr/share/plcrtu/python/pyproject.toml
  usr/share/doc/libplcrtu-dev/copyright)
file(GLOB pyfiles RELATIVE ${SOURCE_ROOT}/bindings/python/src/plcrtu ${SOURCE_ROOT}/bindings/python/src/plcrtu/*.py)
foreach(f IN LISTS pyfiles ITEMS py.typed)
  list(APPEND files_libplcrtu-dev usr/share/plcrtu/python/src/plcrtu/${f})
endforeach()
if(HAVE_CS)
  list(APPEND files_libplcrtu-dev ${lib}/Plcrtu.dll ${lib}/Plcrtu.dll.config)
endif()
set(section_plcrtu electronics)
set(section_libplcrtu1 libs)
set(section_libplcrtu-dev libdevel)

set(synopses "")
foreach(p IN LISTS packages)
  set(deb ${WORK_DIR}/cpack/${p}_${VERSION}_${arch}.deb)
  run("dpkg-deb --info ${p}" COMMAND dpkg-deb --info ${deb})
  expect_match("${run_output}" "control fields of ${p}"
    "\n Package: ${p}\n" "\n Version: ${VERSION}\n" "\n Architecture: ${arch}\n"
    "\n Section: ${section_${p}}\n" "\n Priority: optional\n"
    "\n Maintainer: [^\n]+ <[^\n]+>\n"
    # A synopsis of its own, and an extended description under it.
    "\n Description: [^\n]+\n  [^\n]+\n")
  field(${deb} Description)
  string(REGEX MATCH "^[^\n]*" synopsis "${value}")
  if(synopsis MATCHES "\\.$" OR synopsis IN_LIST synopses)
    message(FATAL_ERROR "${p}: the synopsis '${synopsis}' ends with a full stop or is another package's")
  endif()
  list(APPEND synopses "${synopsis}")

  # Every entry belongs to root; a shared library is 0644, a program 0755.
  run("dpkg-deb --contents ${p}" COMMAND dpkg-deb --contents ${deb})
  string(REGEX REPLACE "\n$" "" listing "${run_output}")
  string(REPLACE "\n" ";" listing "${listing}")
  foreach(entry IN LISTS listing)
    if(NOT entry MATCHES "^[-dl][rwx-]+ root/root ")
      message(FATAL_ERROR "${p}: not owned by root: ${entry}")
    endif()
    if(entry MATCHES "^-.*\\.so\\.[0-9.]+$" AND NOT entry MATCHES "^-rw-r--r-- ")
      message(FATAL_ERROR "${p}: a shared library that is not 0644: ${entry}")
    endif()
  endforeach()

  file(MAKE_DIRECTORY ${WORK_DIR}/${p} ${WORK_DIR}/control-${p})
  run("dpkg-deb -x ${p}" COMMAND dpkg-deb -x ${deb} ${WORK_DIR}/${p})
  run("dpkg-deb -x ${p} into the shared root" COMMAND dpkg-deb -x ${deb} ${WORK_DIR}/root)
  expect_files(${WORK_DIR}/${p} "the package ${p}" ${files_${p}})
  run("dpkg-deb -e ${p}" COMMAND dpkg-deb -e ${deb} ${WORK_DIR}/control-${p})
  file(GLOB scripts RELATIVE ${WORK_DIR}/control-${p} ${WORK_DIR}/control-${p}/*)
  list(REMOVE_ITEM scripts control md5sums shlibs)
  if(p STREQUAL "libplcrtu1")
    if(NOT scripts STREQUAL "postinst;postrm")
      message(FATAL_ERROR "libplcrtu1's maintainer scripts are '${scripts}', not postinst and postrm")
    endif()
  elseif(scripts)
    message(FATAL_ERROR "${p} has maintainer scripts (${scripts}): nothing should run as root at its install")
  endif()
  # No script but ldconfig's: nothing else runs as root at install.
  foreach(script IN LISTS scripts)
    file(READ ${WORK_DIR}/control-${p}/${script} body)
    string(REGEX REPLACE "#[^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${body}")
    if(NOT rest STREQUAL "")
      message(FATAL_ERROR "${p}'s ${script} does more than run ldconfig:\n${body}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${p}/usr/share/doc/${p}/copyright
    ${SOURCE_ROOT}/dist/debian/copyright RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${p}'s copyright file differs from dist/debian/copyright")
  endif()
endforeach()

# Depends: the tool and the development files on the library of their own
# version exactly; the tool's and the library's others read off the binaries.
set(deb_dir ${WORK_DIR}/cpack)
field(${deb_dir}/plcrtu_${VERSION}_${arch}.deb Depends)
expect_match("${value}" "Depends of plcrtu" "^libplcrtu1 \\(= ${VERSION}\\), "
  "(^|, )libc6 " "(^|, )libstdc\\+\\+6 " "(^|, )libmosquitto1 " "(^|, )libsqlite3-0 ")
if(HAVE_SPARKPLUG)
  expect_match("${value}" "Depends of plcrtu" "(^|, )libprotobuf[0-9]+ ")
endif()
field(${deb_dir}/libplcrtu-dev_${VERSION}_${arch}.deb Depends)
if(NOT value STREQUAL "libplcrtu1 (= ${VERSION})")
  message(FATAL_ERROR "libplcrtu-dev Depends on '${value}', not 'libplcrtu1 (= ${VERSION})'")
endif()
field(${deb_dir}/libplcrtu1_${VERSION}_${arch}.deb Depends)
expect_match("${value}" "Depends of libplcrtu1" "(^|, )libc6 " "(^|, )libstdc\\+\\+6 ")
if(value MATCHES "plcrtu|mosquitto|sqlite|protobuf")
  message(FATAL_ERROR "libplcrtu1 Depends on more than the C and C++ runtimes: ${value}")
endif()

# docs/installing.md lists each package's Depends as this build makes them.
file(STRINGS ${DOC} rows REGEX "^\\| `(plcrtu|libplcrtu1|libplcrtu-dev)` \\|")
foreach(p IN LISTS packages)
  field(${deb_dir}/${p}_${VERSION}_${arch}.deb Depends)
  set(shown "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^\\| `${p}` \\|.*\\| ([^|]*) \\|$")
      set(shown "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT shown STREQUAL value)
    message(FATAL_ERROR "${DOC} gives ${p} the Depends '${shown}'; the package has '${value}'")
  endif()
endforeach()

# The libraries' SONAMEs, their links and the shlibs that name them.
file(STRINGS ${WORK_DIR}/control-libplcrtu1/shlibs shlibs)
set(want_shlibs "libplcrtu 1 libplcrtu1 (>= ${VERSION})" "libplcrtu_host 1 libplcrtu1 (>= ${VERSION})")
list(SORT shlibs)
if(NOT shlibs STREQUAL want_shlibs)
  message(FATAL_ERROR "libplcrtu1's shlibs is '${shlibs}', not '${want_shlibs}'")
endif()
foreach(name libplcrtu libplcrtu_host)
  run("objdump -p ${name}" COMMAND ${OBJDUMP} -p ${WORK_DIR}/libplcrtu1/${lib}/${name}.so.${VERSION})
  expect_match("${run_output}" "${name}'s dynamic section" "\n  SONAME +${name}\\.so\\.1\n")
  if(run_output MATCHES "\n  (RPATH|RUNPATH) ")
    message(FATAL_ERROR "${name}.so.${VERSION} carries an RPATH or RUNPATH:\n${run_output}")
  endif()
  foreach(link "libplcrtu1/${name}.so.1=${name}.so.${VERSION}" "libplcrtu-dev/${name}.so=${name}.so.1")
    string(REGEX MATCH "^([^/]+)/([^=]+)=(.*)$" _ "${link}")
    set(path ${WORK_DIR}/${CMAKE_MATCH_1}/${lib}/${CMAKE_MATCH_2})
    set(target ${CMAKE_MATCH_3})
    if(NOT IS_SYMLINK ${path})
      message(FATAL_ERROR "${CMAKE_MATCH_1}: ${lib}/${CMAKE_MATCH_2} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${path} got)
    if(NOT got STREQUAL target)
      message(FATAL_ERROR "${CMAKE_MATCH_1}: ${lib}/${CMAKE_MATCH_2} points at '${got}', not '${target}'")
    endif()
  endforeach()
endforeach()
run("objdump -p plcrtu" COMMAND ${OBJDUMP} -p ${WORK_DIR}/plcrtu/usr/bin/plcrtu)
if(run_output MATCHES "\n  (RPATH|RUNPATH) ")
  message(FATAL_ERROR "usr/bin/plcrtu carries an RPATH or RUNPATH")
endif()

foreach(pair
    "plcrtu/usr/lib/systemd/system/plcrtu-serve@.service=dist/systemd/plcrtu-serve@.service"
    "plcrtu/usr/lib/systemd/system/plcrtu-serve-tty@.service=dist/systemd/plcrtu-serve-tty@.service"
    "plcrtu/${example}=dist/plcrtu.toml"
    "plcrtu/${helper}=dist/sparkplug-command"
    "libplcrtu-dev/usr/include/plcrtu/plcrtu.h=include/plcrtu/plcrtu.h")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shipped)
  list(GET pair 1 source)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${shipped} ${SOURCE_ROOT}/${source}
    RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${shipped} in the package differs from ${source}")
  endif()
endforeach()
# The tool of the unpacked packages finds their library in the multiarch
# folder, with nothing set.
run("plcrtu --version from the packages" COMMAND ${WORK_DIR}/root/usr/bin/plcrtu --version)
expect_match("${run_output}" "plcrtu --version" "^plcrtu ${VERSION}\n$")
run("plcrtu frames from the packages" COMMAND ${WORK_DIR}/root/usr/bin/plcrtu frames read N100 10)
expect_match("${run_output}" "plcrtu frames read N100 10" "01 03 00 64 00 0A 84 12")
