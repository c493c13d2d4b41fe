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

# Every file belongs to one install component, and each component is one of
# the Debian packages (cpack -G DEB):
#   libraries    libplcrtu1: the driver and the host library, SONAME files only
#   development  libplcrtu-dev: headers, the .so links and import libraries,
#                the CMake package, pkg-config, the bindings' sources
#   tool         plcrtu: the tool, the systemd units, the example configuration
# The archives (tar.gz, ZIP) hold them all. On Linux the documents go with
# the tool; in the Windows ZIP they are a component of their own, docs.

# plcrtu_install_library(target): on Windows the DLL in bin/ and its import
# library in lib/; elsewhere the .so with its SONAME link in the library
# folder. The run-time files are the libraries component, the link-time
# names (the .so link, the import library) development.
function(plcrtu_install_library target)
  install(TARGETS ${target} EXPORT plcrtuTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libraries
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()
plcrtu_install_library(plcrtu)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/plcrtu/plcrtu.h
    ${PROJECT_BINARY_DIR}/include/plcrtu/plcrtu_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plcrtu COMPONENT development)

# The reference host tool ships beside the library when it is part of the build.
if(TARGET plcrtu_tool)
  install(TARGETS plcrtu_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# The host library: its C interface, its header, the CMake target
# plcrtu::host, a pkg-config file and, on Windows, the import libraries; the
# Python package's sources and the C# assembly, which load it.
if(TARGET plcrtu_host)
  set_target_properties(plcrtu_host PROPERTIES EXPORT_NAME host)
  plcrtu_install_library(plcrtu_host)
  install(FILES ${PROJECT_SOURCE_DIR}/include/plcrtu/plcrtu_host.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plcrtu COMPONENT development)
  # pip install <prefix>/share/plcrtu/python, offline (the build backend is
  # the standard library).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/plcrtu/python COMPONENT development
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
    install(FILES ${plcrtu_cs_dll} ${PROJECT_SOURCE_DIR}/bindings/dotnet/Plcrtu.dll.config
      DESTINATION ${plcrtu_cs_dir} COMPONENT development)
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
    DESTINATION ${PLCRTU_INSTALL_SYSTEMDDIR} COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/plcrtu.toml DESTINATION ${PLCRTU_INSTALL_DOCDIR}/examples COMPONENT tool)
  # The Sparkplug mode's commands (a rebirth, a write) from a shell.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/dist/sparkplug-command DESTINATION ${PLCRTU_INSTALL_DOCDIR}/examples COMPONENT tool)
endif()

# The documents are a component of their own on Windows, so that an archive
# holding the builds of both Windows widths carries them once, at its top.
if(WIN32)
  set(plcrtu_docs_component docs)
else()
  set(plcrtu_docs_component tool)
endif()
install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${PLCRTU_INSTALL_DOCDIR} COMPONENT ${plcrtu_docs_component})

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
  # plcrtu_msvc_import_library(name def): lib/msvc/<name>.lib from <def>,
  # both installed.
  function(plcrtu_msvc_import_library name def)
    set(implib ${PROJECT_BINARY_DIR}/lib/msvc/${name}.lib)
    add_custom_command(OUTPUT ${implib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib/msvc
      COMMAND ${PLCRTU_DLLTOOL} -m ${plcrtu_dlltool_machine} -d ${def} -l ${implib}
      DEPENDS ${def}
      COMMENT "MSVC import library lib/msvc/${name}.lib (${PLCRTU_WINDOWS_ARCH})")
    add_custom_target(${name}_msvc_implib ALL DEPENDS ${implib})
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    install(FILES ${implib} DESTINATION ${CMAKE_INSTALL_LIBDIR}/msvc COMPONENT development)
  endfunction()
  plcrtu_msvc_import_library(plcrtu ${CMAKE_CURRENT_LIST_DIR}/plcrtu.def)
  if(TARGET plcrtu_host)
    plcrtu_msvc_import_library(plcrtu_host ${PROJECT_SOURCE_DIR}/capi/plcrtu_host.def)
  endif()
endif()

# find_package(plcrtu) gives the imported target plcrtu::plcrtu.
install(EXPORT plcrtuTargets NAMESPACE plcrtu:: DESTINATION ${PLCRTU_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plcrtuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/plcrtuConfig.cmake
  INSTALL_DESTINATION ${PLCRTU_INSTALL_CMAKEDIR})
# The record layout and the operation codes hold within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/plcrtuConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/plcrtuConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/plcrtuConfigVersion.cmake
  DESTINATION ${PLCRTU_INSTALL_CMAKEDIR} COMPONENT development)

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
  install(FILES ${PROJECT_BINARY_DIR}/packaging/plcrtu.pc DESTINATION ${PLCRTU_PC_DIR} COMPONENT development)
  if(TARGET plcrtu_host)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/plcrtu_host.pc.in ${PROJECT_BINARY_DIR}/packaging/plcrtu_host.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/plcrtu_host.pc DESTINATION ${PLCRTU_PC_DIR} COMPONENT development)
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
  # Each width's prefix holds every component but the documents.
  set(plcrtu_trees "${PROJECT_BINARY_DIR}=${PLCRTU_WINDOWS_ARCH}")
  if(PLCRTU_WINDOWS_ARCH STREQUAL "x64" AND PLCRTU_PACKAGE_X86_BUILD)
    list(PREPEND plcrtu_trees "${PLCRTU_PACKAGE_X86_BUILD}=x86")
  endif()
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(tree IN LISTS plcrtu_trees)
    string(REGEX REPLACE "=[^=]*$" "" dir "${tree}")
    string(REGEX REPLACE "^.*=" "" arch "${tree}")
    foreach(component libraries development tool)
      list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${dir};${PROJECT_NAME};${component};/${arch}")
    endforeach()
  endforeach()
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};docs;/")
  if(PLCRTU_WINDOWS_ARCH STREQUAL "x64" AND PLCRTU_PACKAGE_X86_BUILD)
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

# The Debian packages (cpack -G DEB), one for each component, from a build
# configured for the prefix /usr (the release preset), where GNUInstallDirs
# puts the libraries into the multiarch folder:
#   plcrtu         the tool, Depends on libplcrtu1 of its own version
#   libplcrtu1     the driver and the host library, with their shlibs
#   libplcrtu-dev  what a host builds against, Depends on libplcrtu1 likewise
# The rest of each Depends is what dpkg-shlibdeps reads off the binaries.
# Installing or removing libplcrtu1 runs ldconfig, nothing else.
if(NOT WIN32)
  # Each package carries the copyright file in its own documents folder.
  foreach(pair tool=plcrtu libraries=libplcrtu1 development=libplcrtu-dev)
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
if(TARGET plcrtu_sparkplug AND TARGET plcrtu_tool)
  # The tool holds code generated from the Sparkplug B schema, whose licence
  # (EPL 2.0) has the schema's source ship with it.
  install(FILES ${PROJECT_SOURCE_DIR}/north/sparkplug_b.proto DESTINATION ${PLCRTU_INSTALL_DOCDIR} COMPONENT tool)
endif()
set(PLCRTU_DEB_MAINTAINER "${CPACK_PACKAGE_VENDOR} <plcrtu@localhost>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake)
set(CPACK_PLCRTU_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLCRTU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The record layout and the operation codes hold within a major version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME plcrtu)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libplcrtu1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "Modbus RTU tool and Modbus TCP gateway for programmable logic controllers
The plcrtu tool: reads and writes, polling with tag lists and an MQTT
north, the field tools, and serve, a Modbus TCP gateway for a plant, with
systemd unit templates (plcrtu-serve@.service, plcrtu-serve-tty@.service)
and an example configuration.")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libplcrtu1)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "Modbus RTU driver and host library for programmable logic controllers
The driver libplcrtu, which builds and checks the Modbus RTU frames of a
request, and the host library libplcrtu_host, which does the exchange on a
line for a host: timeouts, retries, reply checks, typed values, tag lists.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libplcrtu-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libplcrtu1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Modbus RTU driver and host library for programmable logic controllers (development files)
The C headers of the driver and of the host library, their .so links, the
CMake package (find_package(plcrtu): plcrtu::plcrtu, plcrtu::host), the
pkg-config files plcrtu and plcrtu_host, the Python package's sources and
the C# assembly.")
# Debug information stays in the build; the archives carry stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/out/" "__pycache__")
include(CPack)
