# Installs the built driver into an empty prefix, then builds the tiny host in
# consumer/ against that prefix alone, once through find_package(plcrtu) and,
# on Linux, once through pkg-config, and runs both.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_DIR (this folder), SYSTEM (Linux or
# Windows), GENERATOR, C_COMPILER, C_FLAGS, EXE_LINKER_FLAGS, EXTRA_LIBS
# (link flags after all libraries), VERSION,
# LIBDIR, PROJECT_HEADER, TOOLCHAIN (cross builds), EMULATOR (Wine, cross builds), PKG_CONFIG.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("install into ${prefix}" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a host developer gets: the header, the library and the package files,
# and nothing of the build tree. (The docs and the tool are checked with the
# archives.)
set(dev include/plcrtu/plcrtu.h include/plcrtu/plcrtu_version.h
  ${LIBDIR}/cmake/plcrtu/plcrtuConfig.cmake ${LIBDIR}/cmake/plcrtu/plcrtuConfigVersion.cmake
  ${LIBDIR}/cmake/plcrtu/plcrtuTargets.cmake)
if(SYSTEM STREQUAL "Windows")
  list(APPEND dev bin/plcrtu.dll ${LIBDIR}/plcrtu.lib)
else()
  list(APPEND dev ${LIBDIR}/libplcrtu.so ${LIBDIR}/libplcrtu.so.1 ${LIBDIR}/libplcrtu.so.${VERSION}
    ${LIBDIR}/pkgconfig/plcrtu.pc)
endif()
foreach(f IN LISTS dev)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install has no ${f} under ${prefix}")
  endif()
endforeach()
file(READ ${PROJECT_HEADER} built_header)
file(READ ${prefix}/include/plcrtu/plcrtu.h installed_header)
if(NOT built_header STREQUAL installed_header)
  message(FATAL_ERROR "the installed plcrtu.h differs from ${PROJECT_HEADER}")
endif()

# find_package, the way a host project's CMakeLists would use it.
set(cmake_args -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/find_package -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_C_FLAGS=${C_FLAGS}
  -DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS} -DCMAKE_C_STANDARD_LIBRARIES=${EXTRA_LIBS})
if(TOOLCHAIN)
  # A cross toolchain looks for packages only below its own root, so point
  # straight at the package folder.
  list(APPEND cmake_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dplcrtu_DIR=${prefix}/${LIBDIR}/cmake/plcrtu)
else()
  list(APPEND cmake_args -DCMAKE_PREFIX_PATH=${prefix})
endif()
run("configure the consumer with find_package(plcrtu)" COMMAND ${CMAKE_COMMAND} ${cmake_args})
file(STRINGS ${WORK_DIR}/find_package/CMakeCache.txt found_dir REGEX "^plcrtu_DIR:")
string(REGEX REPLACE "^plcrtu_DIR:[A-Z]+=" "" found_dir "${found_dir}")
if(NOT found_dir STREQUAL "${prefix}/${LIBDIR}/cmake/plcrtu")
  message(FATAL_ERROR "find_package(plcrtu) found '${found_dir}', not the install under ${prefix}")
endif()
run("build the consumer with find_package(plcrtu)" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)

if(SYSTEM STREQUAL "Windows")
  # A Windows host keeps the DLL beside its program.
  file(COPY ${prefix}/bin/plcrtu.dll DESTINATION ${WORK_DIR}/find_package)
  run("run the find_package consumer under Wine" COMMAND ${EMULATOR} ${WORK_DIR}/find_package/consumer.exe
    ENV WINEPATH=)
else()
  # The build tree's RPATH points at the prefix's lib folder.
  run("run the find_package consumer" COMMAND ${WORK_DIR}/find_package/consumer)
endif()
message(STATUS "${run_output}")
expect_match("${run_output}" "find_package consumer" "01 03 00 64 00 0A 84 12, reply checked")

if(NOT SYSTEM STREQUAL "Windows")
  set(pcenv PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig)
  run("pkg-config --modversion plcrtu" COMMAND ${PKG_CONFIG} --modversion plcrtu ENV ${pcenv})
  string(STRIP "${run_output}" pcversion)
  if(NOT pcversion STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config says plcrtu ${pcversion}, the build is ${VERSION}")
  endif()
  run("pkg-config --cflags --libs plcrtu" COMMAND ${PKG_CONFIG} --cflags --libs plcrtu ENV ${pcenv})
  string(STRIP "${run_output}" pcflags)
  expect_match("${pcflags}" "pkg-config flags" "-I[^ ]*/include" "-L[^ ]*/${LIBDIR}" "-lplcrtu")
  separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
  separate_arguments(cflags UNIX_COMMAND "${C_FLAGS} ${EXE_LINKER_FLAGS}")
  separate_arguments(extralibs UNIX_COMMAND "${EXTRA_LIBS}")
  file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
  run("build the consumer with pkg-config" COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror
    ${cflags} "-DEXPECTED_VERSION=\"${pcversion}\"" ${SOURCE_DIR}/consumer/consumer.c ${pcflags}
    ${extralibs} -o ${WORK_DIR}/pkg-config/consumer)
  run("run the pkg-config consumer" COMMAND ${WORK_DIR}/pkg-config/consumer
    ENV LD_LIBRARY_PATH=${prefix}/${LIBDIR})
  message(STATUS "${run_output}")
  expect_match("${run_output}" "pkg-config consumer" "01 03 00 64 00 0A 84 12, reply checked")
endif()

# The host library's C example from docs/bindings.md, through the installed
# package alone: find_package(plcrtu) and plcrtu::host, then pkg-config.
set(hostdev include/plcrtu/plcrtu_host.h)
if(SYSTEM STREQUAL "Windows")
  list(APPEND hostdev bin/plcrtu_host.dll ${LIBDIR}/plcrtu_host.lib ${LIBDIR}/plcrtu_host.def
    ${LIBDIR}/msvc/plcrtu_host.lib)
else()
  list(APPEND hostdev ${LIBDIR}/libplcrtu_host.so ${LIBDIR}/libplcrtu_host.so.1 ${LIBDIR}/pkgconfig/plcrtu_host.pc
    share/plcrtu/python/pyproject.toml)
endif()
foreach(f IN LISTS hostdev)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install has no ${f} under ${prefix}")
  endif()
endforeach()
# The example in the docs is this file, word for word.
file(READ ${SOURCE_DIR}/host_example/example.c example)
file(READ ${SOURCE_DIR}/../../docs/bindings.md bindings_page)
string(FIND "${bindings_page}" "```c\n${example}```" at)
if(at LESS 0)
  message(FATAL_ERROR "docs/bindings.md does not show tests/packaging/host_example/example.c as it is")
endif()
list(TRANSFORM cmake_args REPLACE "^${SOURCE_DIR}/consumer$" "${SOURCE_DIR}/host_example" OUTPUT_VARIABLE host_args)
list(TRANSFORM host_args REPLACE "^${WORK_DIR}/find_package$" "${WORK_DIR}/host_find_package")
run("configure the host example with find_package(plcrtu)" COMMAND ${CMAKE_COMMAND} ${host_args})
run("build the host example with find_package(plcrtu)" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/host_find_package)
if(SYSTEM STREQUAL "Windows")
  file(COPY ${prefix}/bin/plcrtu.dll ${prefix}/bin/plcrtu_host.dll DESTINATION ${WORK_DIR}/host_find_package)
  run("run the host example under Wine" COMMAND ${EMULATOR} ${WORK_DIR}/host_find_package/example.exe sim ENV WINEPATH=)
else()
  run("run the host example" COMMAND ${WORK_DIR}/host_find_package/example sim ENV --unset=LD_LIBRARY_PATH)
endif()
expect_match("${run_output}" "the host example (find_package)" "^d100 = 21.5\r?\n$")

if(NOT SYSTEM STREQUAL "Windows")
  run("pkg-config --cflags --libs plcrtu_host" COMMAND ${PKG_CONFIG} --cflags --libs plcrtu_host ENV ${pcenv})
  string(STRIP "${run_output}" hostflags)
  expect_match("${hostflags}" "pkg-config flags of plcrtu_host" "-I[^ ]*/include" "-lplcrtu_host")
  separate_arguments(hostflags UNIX_COMMAND "${hostflags}")
  run("build the host example with pkg-config" COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror
    ${cflags} ${SOURCE_DIR}/host_example/example.c ${hostflags} ${extralibs} -o ${WORK_DIR}/pkg-config/example)
  run("run the host example built with pkg-config" COMMAND ${WORK_DIR}/pkg-config/example sim
    ENV LD_LIBRARY_PATH=${prefix}/${LIBDIR})
  expect_match("${run_output}" "the host example (pkg-config)" "^d100 = 21.5\n$")
  # A refusal comes back as the error value, kind and text.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
    ${WORK_DIR}/pkg-config/example "bogus:1" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "^plcrtu: refused: line 'bogus:1'")
    message(FATAL_ERROR "the host example on a bad line exited ${rc} saying: ${out}")
  endif()
endif()

# The Python package and the C# assembly from the install, offline.
if(PYTHON)
  set(venv ${WORK_DIR}/venv)
  run("python venv" COMMAND ${PYTHON} -m venv ${venv})
  # The wheel carries the host library and the driver beside the package.
  run("pip install share/plcrtu/python, offline, with the libraries"
    COMMAND ${venv}/bin/python -m pip install --no-index --disable-pip-version-check -q
      ${prefix}/share/plcrtu/python ENV PLCRTU_BUNDLE=${prefix}/${LIBDIR})
  run("python reads a typed value through the package alone"
    COMMAND ${venv}/bin/python -c
      "import plcrtu\nwith plcrtu.Client('sim') as c:\n    c.write_value('d100', 21.5, 'f32', 'CDAB')\n    print('d100 =', c.read_value('d100', 'f32', 'CDAB'))"
    ENV --unset=PLCRTU_LIBRARY --unset=LD_LIBRARY_PATH WORKING_DIRECTORY ${WORK_DIR})
  expect_match("${run_output}" "python from the install" "^d100 = 21.5\n$")
endif()
if(MCS AND MONO AND NOT SYSTEM STREQUAL "Windows")
  file(WRITE ${WORK_DIR}/cs/Example.cs
    "using System;\nusing Plcrtu;\nclass Example {\n  static void Main() {\n"
    "    using (var c = new Client(\"sim\")) {\n      c.WriteValue(\"d100\", \"f32\", 21.5, \"CDAB\");\n"
    "      Console.WriteLine(\"d100 = \" + c.ReadValue(\"d100\", \"f32\", \"CDAB\"));\n    }\n  }\n}\n")
  run("mcs against the installed Plcrtu.dll" COMMAND ${MCS} -nologo -r:${prefix}/${LIBDIR}/Plcrtu.dll
    -out:${WORK_DIR}/cs/Example.exe ${WORK_DIR}/cs/Example.cs)
  # The assembly is used where it was installed, and finds the host library beside itself.
  run("mono runs it" COMMAND ${MONO} ${WORK_DIR}/cs/Example.exe
    ENV MONO_PATH=${prefix}/${LIBDIR} --unset=PLCRTU_LIBRARY --unset=LD_LIBRARY_PATH)
  expect_match("${run_output}" "C# from the install" "^d100 = 21.5\n$")
endif()
