# Cross build for the AArch64 glibc target with Debian's g++-aarch64-linux-gnu
# and the arm64 multiarch libraries (dpkg --add-architecture arm64).  Tests
# run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, which FindOpenSSL asks first, answers with the arm64 files
# (libssl-dev:arm64) rather than the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# One arm64 user space: Debian's arm64 loader, C and C++ libraries and X
# libraries (libc6:arm64, libstdc++6:arm64, ...), all from the same archive,
# found as on an arm64 machine.  The cross toolchain's own loader
# (-L /usr/aarch64-linux-gnu) would load the multiarch C library of another
# build than itself from the default search path, and a program that starts
# a thread or forks then hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
