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
