# The Debian package of the build ("cpack -G DEB" in the build directory):
# the library with its platform libraries, headers, CMake and pkg-config
# files, the tools, the example daemon and its systemd unit. It installs
# under /usr, where the loader, pkg-config and find_package look by default.

# The daemon's systemd unit names the daemon by its full path. It is
# installed as configured for CMAKE_INSTALL_PREFIX; this rule, which runs
# after it, points it at the prefix actually installed into ("cmake
# --install --prefix P").
get_property(VEXA_UNIT_FILE GLOBAL PROPERTY VEXA_MONITOR_UNIT)
if(VEXA_UNIT_FILE)
  get_filename_component(unit_name ${VEXA_UNIT_FILE} NAME)
  install(CODE "set(vexa_unit ${VEXA_SYSTEMD_UNITDIR}/${unit_name})\nset(vexa_bindir ${CMAKE_INSTALL_BINDIR})")
  install(CODE [[
    set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${vexa_unit}")
    file(READ "${unit}" text)
    string(REGEX REPLACE "ExecStart=[^ ]*/vexad-monitor" "ExecStart=${CMAKE_INSTALL_PREFIX}/${vexa_bindir}/vexad-monitor"
           text "${text}")
    file(WRITE "${unit}" "${text}")
  ]])
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-utils)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Runtime library of the vexad network-management daemon, its tools and an example daemon")
set(CPACK_PACKAGE_CONTACT "libvexa_utils developers <vexa-utils@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's install runs into a staging directory: the script then
# points the staged unit at the daemon's path in the package.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/VexaPackageUnit.cmake)
set(CPACK_VEXA_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies (libc, libstdc++, libcrypto) are read from the binaries, and
# the package's own shared libraries get a shlibs file and the ldconfig
# trigger. A cross build's package is for the target's architecture; its
# dependencies are not read, since this machine lacks the target's
# libraries.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
