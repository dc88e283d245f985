# Cross build for Debian's armhf with crossbuild-essential-armhf; GoogleTest
# from the multiarch packages (libgtest-dev:armhf, libgmock-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# 32-bit ARM's register file holds 4 CRC lanes without spilling.
set(CMAKE_CXX_FLAGS_INIT "-DCRC_LANES=4")
# Programs run under qemu-user on the cross toolchain's own C library, found
# through the loader's and libraries' own paths rather than through qemu's
# path prefix, which would also turn every absolute path a program opens,
# "/" itself included, into one under the prefix.
set(KQ_CROSS_LIBS /usr/arm-linux-gnueabihf/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${KQ_CROSS_LIBS}/ld-linux-armhf.so.3 -Wl,--disable-new-dtags -Wl,-rpath,${KQ_CROSS_LIBS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,${KQ_CROSS_LIBS}")
