# Install rules, the CMake package and pkg-config files, and the release
# archives, so that a host developer can use the driver without this build.
#
#   cmake --install <build> --prefix <dir>
#   cpack --config <build>/CPackConfig.cmake
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLCRTU_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plcrtu CACHE STRING
  "Where the CMake package files go, relative to the install prefix")
if(WIN32)
  # A Windows host developer unpacks the archive and finds the README and
  # LICENSE at its top, beside bin/ with the DLL and the tool.
  set(PLCRTU_INSTALL_DOCDIR_DEFAULT .)
else()
  set(PLCRTU_INSTALL_DOCDIR_DEFAULT ${CMAKE_INSTALL_DOCDIR})
endif()
set(PLCRTU_INSTALL_DOCDIR ${PLCRTU_INSTALL_DOCDIR_DEFAULT} CACHE STRING
  "Where README, LICENSE and CHANGELOG go, relative to the install prefix")

# The library: on Windows the DLL in bin/ and its import library plcrtu.lib in
# lib/; elsewhere libplcrtu.so with its SONAME links in lib/.
install(TARGETS plcrtu EXPORT plcrtuTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/include/plcrtu/plcrtu.h
    ${PROJECT_BINARY_DIR}/include/plcrtu/plcrtu_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plcrtu)

# The reference host tool ships beside the library when it is part of the build.
if(TARGET plcrtu_tool)
  install(TARGETS plcrtu_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The host library: its C interface, its header, the CMake target
# plcrtu::host, a pkg-config file and, on Windows, the import libraries; the
# Python package's sources and the C# assembly, which load it.
if(TARGET plcrtu_host)
  set_target_properties(plcrtu_host PROPERTIES EXPORT_NAME host)
  install(TARGETS plcrtu_host EXPORT plcrtuTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/plcrtu/plcrtu_host.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plcrtu)
  # pip install <prefix>/share/plcrtu/python, offline (the build backend is
  # the standard library).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/plcrtu/python
    PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
  # The C# assembly beside the host library, where it looks first: bin/ on
  # Windows, the library folder elsewhere. The same IL serves both systems.
  find_program(PLCRTU_PKG_MCS NAMES mcs)
  if(PLCRTU_PKG_MCS)
    set(plcrtu_cs_dll ${PROJECT_BINARY_DIR}/dotnet/Plcrtu.dll)
    add_custom_command(OUTPUT ${plcrtu_cs_dll}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dotnet
      COMMAND ${PLCRTU_PKG_MCS} -nologo -unsafe -warn:4 -warnaserror -target:library -out:${plcrtu_cs_dll}
              ${PROJECT_SOURCE_DIR}/bindings/dotnet/Plcrtu.cs
      DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/Plcrtu.cs
      COMMENT "mcs: the C# assembly Plcrtu.dll for the install")
    add_custom_target(plcrtu_cs_assembly ALL DEPENDS ${plcrtu_cs_dll})
    if(WIN32)
      set(plcrtu_cs_dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(plcrtu_cs_dir ${CMAKE_INSTALL_LIBDIR})
    endif()
    install(FILES ${plcrtu_cs_dll} ${PROJECT_SOURCE_DIR}/bindings/dotnet/Plcrtu.dll.config DESTINATION ${plcrtu_cs_dir})
  endif()
endif()

if(NOT WIN32 AND TARGET plcrtu_tool)
  # `plcrtu serve` as a systemd service: the unit templates where systemd
  # looks for them under the prefix (/usr/lib or /usr/local/lib), and an
  # example configuration beside the documents.
  set(PLCRTU_INSTALL_SYSTEMDDIR lib/systemd/system CACHE STRING
    "Where the systemd unit templates go, relative to the install prefix")
  install(FILES
      ${PROJECT_SOURCE_DIR}/dist/systemd/plcrtu-serve@.service
      ${PROJECT_SOURCE_DIR}/dist/systemd/plcrtu-serve-tty@.service
    DESTINATION ${PLCRTU_INSTALL_SYSTEMDDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/plcrtu.toml DESTINATION ${PLCRTU_INSTALL_DOCDIR}/examples)
  # The Sparkplug mode's commands (a rebirth, a write) from a shell.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/dist/sparkplug-command DESTINATION ${PLCRTU_INSTALL_DOCDIR}/examples)
endif()

# The documents are a component of their own, so that an archive holding the
# builds of both Windows widths carries them once, at its top.
install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${PLCRTU_INSTALL_DOCDIR} COMPONENT docs)

if(WIN32)
  # For Microsoft's linker: the module-definition file and an import library
  # in the short import format that MSVC itself makes, written by
  # llvm-dlltool from that file. plcrtu.lib beside them is the GNU linker's
  # own import archive, which mingw and the CMake package use.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(PLCRTU_WINDOWS_ARCH x64)
    set(plcrtu_dlltool_machine i386:x86-64)
  else()
    set(PLCRTU_WINDOWS_ARCH x86)
    set(plcrtu_dlltool_machine i386)
  endif()
  find_program(PLCRTU_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(plcrtu_def ${CMAKE_CURRENT_LIST_DIR}/plcrtu.def)
  set(plcrtu_msvc_lib ${PROJECT_BINARY_DIR}/lib/msvc/plcrtu.lib)
  add_custom_command(OUTPUT ${plcrtu_msvc_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib/msvc
    COMMAND ${PLCRTU_DLLTOOL} -m ${plcrtu_dlltool_machine} -d ${plcrtu_def} -l ${plcrtu_msvc_lib}
    DEPENDS ${plcrtu_def}
    COMMENT "MSVC import library lib/msvc/plcrtu.lib (${PLCRTU_WINDOWS_ARCH})")
  add_custom_target(plcrtu_msvc_implib ALL DEPENDS ${plcrtu_msvc_lib})
  install(FILES ${plcrtu_def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${plcrtu_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR}/msvc)
  if(TARGET plcrtu_host)
    # The same for the host library, from its own .def.
    set(plcrtu_host_def ${PROJECT_SOURCE_DIR}/host/capi/plcrtu_host.def)
    set(plcrtu_host_msvc_lib ${PROJECT_BINARY_DIR}/lib/msvc/plcrtu_host.lib)
    add_custom_command(OUTPUT ${plcrtu_host_msvc_lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib/msvc
      COMMAND ${PLCRTU_DLLTOOL} -m ${plcrtu_dlltool_machine} -d ${plcrtu_host_def} -l ${plcrtu_host_msvc_lib}
      DEPENDS ${plcrtu_host_def}
      COMMENT "MSVC import library lib/msvc/plcrtu_host.lib (${PLCRTU_WINDOWS_ARCH})")
    add_custom_target(plcrtu_host_msvc_implib ALL DEPENDS ${plcrtu_host_msvc_lib})
    install(FILES ${plcrtu_host_def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${plcrtu_host_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR}/msvc)
  endif()
endif()

# find_package(plcrtu) gives the imported target plcrtu::plcrtu.
install(EXPORT plcrtuTargets NAMESPACE plcrtu:: DESTINATION ${PLCRTU_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plcrtuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/plcrtuConfig.cmake
  INSTALL_DESTINATION ${PLCRTU_INSTALL_CMAKEDIR})
# The record layout and the operation codes hold within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/plcrtuConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/plcrtuConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/plcrtuConfigVersion.cmake
  DESTINATION ${PLCRTU_INSTALL_CMAKEDIR})

if(NOT WIN32)
  # The .pc file finds its prefix from its own place, so an unpacked archive
  # or an install with --prefix works without editing it.
  set(PLCRTU_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${PLCRTU_PC_DIR})
    set(PLCRTU_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH PLCRTU_PC_UP /prefix/${PLCRTU_PC_DIR} /prefix)
    string(REGEX REPLACE "/$" "" PLCRTU_PC_UP ${PLCRTU_PC_UP})
    set(PLCRTU_PC_PREFIX "\${pcfiledir}/${PLCRTU_PC_UP}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/plcrtu.pc.in ${PROJECT_BINARY_DIR}/packaging/plcrtu.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/plcrtu.pc DESTINATION ${PLCRTU_PC_DIR})
  if(TARGET plcrtu_host)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/plcrtu_host.pc.in ${PROJECT_BINARY_DIR}/packaging/plcrtu_host.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/plcrtu_host.pc DESTINATION ${PLCRTU_PC_DIR})
  endif()
endif()

# Release archives: a ZIP for Windows, a tar.gz for Linux, each holding one
# top folder plcrtu-<version>-<system>. In the ZIP each width is a complete
# prefix of its own, x86/ or x64/, with the documents once at the top; the x64
# build, given the x86 build's tree, packs both widths into the one Windows
# release archive, plcrtu-<version>-windows.zip.
set(PLCRTU_PACKAGE_X86_BUILD "" CACHE PATH
  "x64 Windows build only: the x86 build tree to pack beside this one into the Windows release archive")
set(CPACK_PACKAGE_NAME plcrtu)
set(CPACK_PACKAGE_VENDOR "the plcrtu developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/${PLCRTU_WINDOWS_ARCH}"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};docs;/")
  if(PLCRTU_WINDOWS_ARCH STREQUAL "x64" AND PLCRTU_PACKAGE_X86_BUILD)
    list(PREPEND CPACK_INSTALL_CMAKE_PROJECTS "${PLCRTU_PACKAGE_X86_BUILD};${PROJECT_NAME};Unspecified;/x86")
    set(CPACK_SYSTEM_NAME windows)
  elseif(PLCRTU_WINDOWS_ARCH STREQUAL "x64")
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} CPACK_SYSTEM_NAME)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})

# The Debian package (cpack -G DEB): one package, plcrtu, with everything the
# install puts under /usr, and the dependencies that dpkg-shlibdeps reads off
# the binaries. The driver's SONAME goes into its shlibs, and installing or
# removing it runs ldconfig through dpkg's trigger.
set(PLCRTU_DEB_MAINTAINER "${CPACK_PACKAGE_VENDOR} <plcrtu@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLCRTU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The record layout and the operation codes hold within a major version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Modbus RTU driver as a shared library with its C header, its CMake
package and pkg-config file, and the plcrtu tool: reads and writes, polling
with tag lists, the field tools, and serve, a Modbus TCP gateway for a plant,
with systemd unit templates (plcrtu-serve@.service, plcrtu-serve-tty@.service)
and an example configuration.")
# Debug information stays in the build; the archives carry stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/out/" "__pycache__")
include(CPack)
