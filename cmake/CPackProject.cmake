# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
#
# CPack's Debian generator puts the project's one-line summary in front of
# every package's description; each of our packages has a synopsis of its
# own as the first line of its description. A summary equal to CPack's
# default is the one it leaves out.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()

# The Debian packages put the libraries into the multiarch folder, which
# GNUInstallDirs picks for a build configured for the prefix /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PLCRTU_LIBDIR MATCHES "^lib/[^/]+-linux-[^/]+$")
  message(FATAL_ERROR "the Debian packages need the multiarch library folder, and this build "
    "installs the libraries into '${CPACK_PLCRTU_LIBDIR}': make them from a build configured "
    "with CMAKE_INSTALL_PREFIX=/usr (cmake --preset release)")
endif()
