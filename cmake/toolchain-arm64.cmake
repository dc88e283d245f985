# Cross build for Debian's arm64 with crossbuild-essential-arm64; GoogleTest
# from the multiarch packages (libgtest-dev:arm64, libgmock-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Programs run under qemu-user on the cross toolchain's own C library, found
# through the loader's and libraries' own paths rather than through qemu's
# path prefix, which would also turn every absolute path a program opens,
# "/" itself included, into one under the prefix.
set(KQ_CROSS_LIBS /usr/aarch64-linux-gnu/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${KQ_CROSS_LIBS}/ld-linux-aarch64.so.1 -Wl,--disable-new-dtags -Wl,-rpath,${KQ_CROSS_LIBS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,${KQ_CROSS_LIBS}")
