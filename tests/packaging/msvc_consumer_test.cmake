# Installs the built driver into an empty prefix and builds the host in msvc/
# as a developer with Microsoft's tools would: compiled in MSVC mode by clang,
# freestanding, with the installed plcrtu.h as its only header beyond the
# compiler's own stddef.h and stdint.h, and linked by lld-link against the
# installed MSVC import library. Then it runs the program under Wine beside
# the installed DLL.
#
# What stays Microsoft's: the program has no C runtime (MSVC's would come from
# the Visual C++ and Windows SDK libraries), and its kernel32 import library is
# made here from the three names it uses instead of taken from the SDK.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_DIR (this folder), ARCH (x86 or x64),
# LIBDIR, CLANG, LLD_LINK, DLLTOOL, OBJDUMP, EMULATOR (Wine of this width).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

foreach(tool CLANG LLD_LINK DLLTOOL OBJDUMP EMULATOR)
  if(NOT ${tool})
    message(FATAL_ERROR "no ${tool} found: clang, lld, llvm, the mingw-w64 binutils and Wine are needed")
  endif()
endforeach()
if(ARCH STREQUAL "x64")
  set(target x86_64-pc-windows-msvc)
  set(machine i386:x86-64)
  set(kernel32 "GetStdHandle\n    WriteFile\n    ExitProcess")
else()
  set(target i686-pc-windows-msvc)
  set(machine i386)
  # stdcall names carry their argument bytes; kernel32 exports them plain (-k).
  set(kernel32 "GetStdHandle@4\n    WriteFile@20\n    ExitProcess@4")
endif()

set(prefix ${WORK_DIR}/prefix)
set(out ${WORK_DIR}/run)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${out})
run("install into ${prefix}" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(implib ${prefix}/${LIBDIR}/msvc/plcrtu.lib)
if(NOT EXISTS ${implib})
  message(FATAL_ERROR "the install has no ${LIBDIR}/msvc/plcrtu.lib")
endif()

run("clang -print-resource-dir" COMMAND ${CLANG} -print-resource-dir)
string(STRIP "${run_output}" resource)
run("compile msvc/consumer.c for ${target}"
  COMMAND ${CLANG} --target=${target} -ffreestanding -nostdinc -isystem ${resource}/include
    -I${prefix}/include -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror
    -Wno-language-extension-token
    -c ${SOURCE_DIR}/msvc/consumer.c -o ${WORK_DIR}/consumer.obj)

file(WRITE ${WORK_DIR}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    ${kernel32}\n")
run("kernel32 import library" COMMAND ${DLLTOOL} -m ${machine} -k -d ${WORK_DIR}/kernel32.def
  -l ${WORK_DIR}/kernel32.lib)

run("lld-link against ${LIBDIR}/msvc/plcrtu.lib"
  COMMAND ${LLD_LINK} /nologo /subsystem:console /entry:start /nodefaultlib
    ${WORK_DIR}/consumer.obj ${implib} ${WORK_DIR}/kernel32.lib /out:${out}/consumer.exe)

# The program imports DllFun by name from plcrtu.dll, and nothing but that and
# the three kernel32 functions.
run("objdump -p consumer.exe" COMMAND ${OBJDUMP} -p ${out}/consumer.exe)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${run_output}")
string(REPLACE "DLL Name: " "" imports "${imports}")
list(SORT imports)
if(NOT imports STREQUAL "kernel32.dll;plcrtu.dll")
  message(FATAL_ERROR "consumer.exe imports [${imports}], not just plcrtu.dll and kernel32.dll")
endif()
expect_match("${run_output}" "consumer.exe imports" "DLL Name: plcrtu.dll\n[^\n]*\n[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+DllFun\n")

file(COPY ${prefix}/bin/plcrtu.dll DESTINATION ${out})
run("run consumer.exe under Wine" COMMAND ${EMULATOR} ${out}/consumer.exe ENV WINEPATH= WORKING_DIRECTORY ${out})
message(STATUS "${run_output}")
expect_match("${run_output}" "MSVC-mode consumer" "msvc consumer, ${ARCH}: 01 03 00 64 00 0A 84 12, reply checked")

# The host library's C example (docs/bindings.md), unchanged, against the
# installed MSVC import library plcrtu_host.lib: printf and strcmp from
# msvcrt.dll through an import library made from their names, msvc/stdio.h
# and msvc/string.h in place of the SDK's,
# msvc/host_crt.c in place of the runtime's entry point.
set(hostimplib ${prefix}/${LIBDIR}/msvc/plcrtu_host.lib)
if(NOT EXISTS ${hostimplib})
  message(FATAL_ERROR "the install has no ${LIBDIR}/msvc/plcrtu_host.lib")
endif()
foreach(src IN ITEMS host_example/example.c msvc/host_crt.c)
  get_filename_component(stem ${src} NAME_WE)
  run("compile ${src} for ${target}"
    COMMAND ${CLANG} --target=${target} -nostdinc -isystem ${resource}/include -isystem ${SOURCE_DIR}/msvc
      -I${prefix}/include -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -Wno-language-extension-token
      -c ${SOURCE_DIR}/${src} -o ${WORK_DIR}/${stem}.obj)
endforeach()
# puts too: the compiler makes a printf of a plain line into one.
file(WRITE ${WORK_DIR}/msvcrt.def "LIBRARY msvcrt.dll\nEXPORTS\n    printf\n    puts\n    strcmp\n")
run("msvcrt import library" COMMAND ${DLLTOOL} -m ${machine} -d ${WORK_DIR}/msvcrt.def -l ${WORK_DIR}/msvcrt.lib)
run("lld-link the example against ${LIBDIR}/msvc/plcrtu_host.lib"
  COMMAND ${LLD_LINK} /nologo /subsystem:console /entry:start_host /nodefaultlib
    ${WORK_DIR}/example.obj ${WORK_DIR}/host_crt.obj ${hostimplib} ${WORK_DIR}/msvcrt.lib ${WORK_DIR}/kernel32.lib
    /out:${out}/example.exe)
run("objdump -p example.exe" COMMAND ${OBJDUMP} -p ${out}/example.exe)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${run_output}")
string(REPLACE "DLL Name: " "" imports "${imports}")
list(SORT imports)
if(NOT imports STREQUAL "kernel32.dll;msvcrt.dll;plcrtu_host.dll")
  message(FATAL_ERROR "example.exe imports [${imports}], not plcrtu_host.dll, msvcrt.dll and kernel32.dll")
endif()
file(COPY ${prefix}/bin/plcrtu_host.dll DESTINATION ${out})
run("run example.exe under Wine" COMMAND ${EMULATOR} ${out}/example.exe ENV WINEPATH= WORKING_DIRECTORY ${out})
message(STATUS "${run_output}")
expect_match("${run_output}" "MSVC-mode host example" "^d100 = 21.5\r?\n$")
