# Installs the build tree into a scratch prefix, for the package tests that
# use an installed library.
#
# Inputs (-D): BUILD_DIR, PREFIX.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
# An install writes its list of files into the build tree: keep there the
# list of a real install, if any, rather than this one's.
set(manifest ${BUILD_DIR}/install_manifest.txt)
set(kept ${PREFIX}.manifest)
file(REMOVE ${kept})
if(EXISTS ${manifest})
  file(COPY_FILE ${manifest} ${kept})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE ${manifest})
if(EXISTS ${kept})
  file(RENAME ${kept} ${manifest})
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()
