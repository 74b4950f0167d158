# Toolchain for the 32-bit x86 build: Debian's multilib compiler with -m32,
# the libraries of Debian's i386 architecture (libselinux1-dev:i386,
# libgtest-dev:i386, libbenchmark-dev:i386, which tools/setup installs).
#   cmake -S . -B build/i386 -G Ninja --toolchain cmake/i386.cmake
# The binaries run on an x86-64 kernel as they are.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# 64-bit time_t and file offsets: pid 1 outlives January 2038, when a 32-bit
# time() and gettimeofday() fail, and then keeps the times as the 64-bit
# build does. The accounting record keeps its 384-byte layout with either
# time_t (its time is two 32-bit fields on both builds).
set(VELMORA_I386_FLAGS "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT ${VELMORA_I386_FLAGS})
set(CMAKE_CXX_FLAGS_INIT ${VELMORA_I386_FLAGS})
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# Debian's multiarch directory of the i386 libraries and their CMake and
# pkg-config files; the amd64 ones must not be found.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
