# Cross build of the 64-bit Windows DLL with mingw-w64.
set(PLCRTU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Windows programs run under Wine. Debian keeps the 64-bit loader out of PATH
# (/usr/bin/wine starts the 32-bit one, which hands 64-bit programs on to it),
# so name it directly: a missing wine64 then shows as a missing emulator.
find_program(PLCRTU_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
if(NOT PLCRTU_WINE)
  find_program(PLCRTU_WINE NAMES wine64)
endif()
if(PLCRTU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLCRTU_WINE})
endif()
