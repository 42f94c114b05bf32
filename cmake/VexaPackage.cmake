# The Debian package of the build ("cpack -G DEB" in the build directory):
# the library with its platform libraries, headers, CMake and pkg-config
# files, the tools, the example daemon and its systemd unit. It installs
# under /usr, where the loader, pkg-config and find_package look by default.
set(VEXA_UNIT_FILE ${PROJECT_SOURCE_DIR}/examples/vexad-monitor/vexad-monitor.service)
if(VEXA_BUILD_TOOLS AND EXISTS ${VEXA_UNIT_FILE})
  install(FILES ${VEXA_UNIT_FILE} DESTINATION lib/systemd/system)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-utils)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Runtime library of the vexad network-management daemon, its tools and an example daemon")
set(CPACK_PACKAGE_CONTACT "libvexa_utils developers <vexa-utils@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies (libc, libstdc++, libcrypto) are read from the binaries, and
# the package's own shared libraries get a shlibs file and the ldconfig
# trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
