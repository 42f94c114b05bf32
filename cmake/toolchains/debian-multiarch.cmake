# Shared part of the ARM toolchain files: Debian's cross compiler for
# VEXA_TARGET_TRIPLET, with the target's libraries installed as multiarch
# packages on the build machine itself (libssl-dev:arm64 and so on), so that
# they live in /usr/lib/<triplet> and /usr/include/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXA_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXA_TARGET_TRIPLET})

# The target's libraries and CMake packages are found in the multiarch
# directories (/usr/lib/<triplet>, /usr/lib/<triplet>/cmake), never in the
# host's, since CMake searches lib/<CMAKE_LIBRARY_ARCHITECTURE> only for it;
# programs are the host's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (which FindOpenSSL asks first) would otherwise hand out the
# host's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXA_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
