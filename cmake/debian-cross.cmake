# Cross-building on Debian for the multiarch triplet PME_CROSS_TRIPLET, set by the per-target
# files beside this one. Libraries and headers come from the target's :ARCH development
# packages under the usual multiarch paths; programs (protoc, gzip, bash) are the build
# machine's own. Target binaries that the build or the tests run go through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER /usr/bin/${PME_CROSS_TRIPLET}-g++-12)
set(CMAKE_C_COMPILER /usr/bin/${PME_CROSS_TRIPLET}-gcc-12)
set(CMAKE_LIBRARY_ARCHITECTURE ${PME_CROSS_TRIPLET})

# Only the target's libraries are linked; programs are looked up on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PME_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target: its own .pc files and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PME_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# -L / and not the cross toolchain's /usr/TRIPLET: that pairs the cross loader with the
# multiarch libc, which deadlocks at the first thread.
find_program(PME_QEMU qemu-${PME_QEMU_CPU}-static PATHS /usr/bin NO_DEFAULT_PATH)
if(PME_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PME_QEMU} -L /)
endif()
