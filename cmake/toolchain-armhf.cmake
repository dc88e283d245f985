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
