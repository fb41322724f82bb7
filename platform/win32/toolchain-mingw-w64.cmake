# Cross build for 64-bit Windows with the MinGW-w64 compilers of Debian
# (packages g++-mingw-w64-x86-64-posix, mingw-w64): the posix flavour, whose
# C++ library has std::thread and std::mutex.
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=platform/win32/toolchain-mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MB_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: nothing but the system's own DLLs is needed beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
