# The Debian header-only libraries the host side may use: CLI11,
# nlohmann-json, Asio, cpp-httplib. Natively they sit in /usr/include, which
# the compiler searches anyway. The mingw cross builds search them there too,
# but after mingw's own headers (-idirafter), so that glibc's headers never
# shadow mingw's; the toolchain's package-root mode hides their CMake
# configs, hence the path by hand.
add_library(plcrtu_header_libraries INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  target_compile_options(plcrtu_header_libraries INTERFACE -idirafter /usr/include)
endif()
