# Writes and installs vexa_utils.pc. Its paths are relative to where the file
# is installed (pkg-config's pcfiledir), so that an install into any prefix,
# "cmake --install --prefix P" included, gives a working file. The platform
# libraries are private dependencies of the shared library, which finds them
# through its run path; they are listed for static linking only.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VEXA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(VEXA_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEXA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEXA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

set(VEXA_PC_PRIVATE_LIBS "")
foreach(lib IN LISTS VEXA_PLATFORM_LIBS)
  get_target_property(name ${lib} OUTPUT_NAME)
  if(NOT name)
    set(name ${lib})
  endif()
  string(APPEND VEXA_PC_PRIVATE_LIBS "-l${name} ")
endforeach()

set(VEXA_PC_CFLAGS "")
foreach(definition IN LISTS VEXA_TIME64_DEFINITIONS)
  string(APPEND VEXA_PC_CFLAGS " -D${definition}")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/vexa_utils.pc.in ${PROJECT_BINARY_DIR}/vexa_utils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexa_utils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
