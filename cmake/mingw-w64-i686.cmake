# Cross build of the 32-bit Windows DLL with mingw-w64.
set(PLCRTU_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Windows programs run under Wine, so ctest runs the Windows tests as they are.
find_program(PLCRTU_WINE NAMES wine)
if(PLCRTU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLCRTU_WINE})
endif()
