# Run by CPack once the package's files are staged: the daemon's systemd
# unit starts the daemon where the package installs it.
file(GLOB_RECURSE units "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.service")
foreach(unit IN LISTS units)
  file(READ "${unit}" text)
  string(REGEX REPLACE "ExecStart=[^ ]*/vexad-monitor"
         "ExecStart=${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VEXA_BINDIR}/vexad-monitor" text "${text}")
  file(WRITE "${unit}" "${text}")
endforeach()
