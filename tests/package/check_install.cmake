# Installs the build tree into a scratch prefix, then builds and runs a small
# program against the installed library in two ways: as a CMake package
# (find_package, Vexa::utils) and through pkg-config.
#
# Inputs (-D): BUILD_DIR, CONSUMER_DIR, WORK, LIBDIR, CXX, CXX_FLAGS,
# PKG_CONFIG; for a cross build TOOLCHAIN (the toolchain file the consumer is
# configured with) and EMULATOR (the command that runs its programs).
cmake_minimum_required(VERSION 3.25)

set(expected "installed library ran event 7 with data 42")

# Runs a command; stops the test with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output what)
  if(NOT run_out MATCHES "${expected}")
    message(FATAL_ERROR "${what} printed:\n${run_out}\nnot the line \"${expected}\"")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# An install writes its list of files into the build tree: keep there the
# list of a real install, if any, rather than this one's.
set(manifest ${BUILD_DIR}/install_manifest.txt)
if(EXISTS ${manifest})
  file(COPY_FILE ${manifest} ${WORK}/install_manifest.txt)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE ${manifest})
if(EXISTS ${WORK}/install_manifest.txt)
  file(RENAME ${WORK}/install_manifest.txt ${manifest})
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()

# The CMake package.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK}/cmake
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/cmake)
run("running the consumer built with the CMake package" ${EMULATOR} ${WORK}/cmake/consumer)
expect_output("the consumer built with the CMake package")

# pkg-config, with only the scratch prefix on its search path.
set(pc ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig PKG_CONFIG_PATH= ${PKG_CONFIG})
run("pkg-config --cflags --libs" ${pc} --cflags --libs vexa_utils)
separate_arguments(pc_flags UNIX_COMMAND "${run_out}")
run("pkg-config --variable=libdir" ${pc} --variable=libdir vexa_utils)
string(STRIP "${run_out}" pc_libdir)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run("compiling with pkg-config's flags" ${CXX} -std=c++17 ${cxx_flags} ${CONSUMER_DIR}/main.cpp ${pc_flags}
    -Wl,-rpath,${pc_libdir} -o ${WORK}/consumer-pc)
run("running the consumer built with pkg-config" ${EMULATOR} ${WORK}/consumer-pc)
expect_output("the consumer built with pkg-config")
