# Cross build for ARM64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
# Its C and C++ runtime live in the multiarch cross root below; nothing else is searched there,
# so the build must need no library of the target beyond them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(GPIO_DEMO_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${GPIO_DEMO_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GPIO_DEMO_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${GPIO_DEMO_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run here under qemu-user, with the cross root as the loader's root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${GPIO_DEMO_TARGET_TRIPLET})
