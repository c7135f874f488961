# Cross build for 64-bit Windows with mingw-w64 (GCC, posix threads, so that
# std::thread and std::mutex work), linked statically so that the programs need
# no runtime DLLs beside them.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DBOOTLOADER_WINDOWS_STAGE=<dir> ...
# The host's /usr/include is never searched: the dependencies (GoogleTest built
# with this toolchain, CLI11's headers) come from the staging folder, see
# scripts/stage-windows-deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BOOTLOADER_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BOOTLOADER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BOOTLOADER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BOOTLOADER_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BOOTLOADER_MINGW_TRIPLE})
if(DEFINED BOOTLOADER_WINDOWS_STAGE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${BOOTLOADER_WINDOWS_STAGE})
endif()
# Try-compiles see the staging folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOOTLOADER_WINDOWS_STAGE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
