# Builds and runs a small program against the library installed in a
# scratch prefix, in two ways: as a CMake package (find_package,
# Vexa::utils) and through pkg-config.
#
# Inputs (-D): PREFIX, CONSUMER_DIR, WORK, LIBDIR, CXX, CXX_FLAGS,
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

# The programs start from their run paths alone.
set(no_ld_path ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The CMake package.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK}/cmake
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/cmake)
run("running the consumer built with the CMake package" ${no_ld_path} ${EMULATOR} ${WORK}/cmake/consumer)
expect_output("the consumer built with the CMake package")

# pkg-config, with only the scratch prefix on its search path.
set(pc ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${PREFIX}/${LIBDIR}/pkgconfig PKG_CONFIG_PATH= ${PKG_CONFIG})
run("pkg-config --cflags --libs" ${pc} --cflags --libs vexa_utils)
separate_arguments(pc_flags UNIX_COMMAND "${run_out}")
run("pkg-config --variable=libdir" ${pc} --variable=libdir vexa_utils)
string(STRIP "${run_out}" pc_libdir)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run("compiling with pkg-config's flags" ${CXX} -std=c++17 ${cxx_flags} ${CONSUMER_DIR}/main.cpp ${pc_flags}
    -Wl,-rpath,${pc_libdir} -o ${WORK}/consumer-pc)
run("running the consumer built with pkg-config" ${no_ld_path} ${EMULATOR} ${WORK}/consumer-pc)
expect_output("the consumer built with pkg-config")
