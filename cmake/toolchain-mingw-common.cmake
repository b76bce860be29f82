# Shared part of the mingw-w64 toolchains; the per-architecture files set BIDHAVEN_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)

# The posix thread model: std::thread, std::mutex and friends come from winpthreads.
set(CMAKE_C_COMPILER ${BIDHAVEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BIDHAVEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BIDHAVEN_MINGW_TRIPLET}-windres)
set(BIDHAVEN_WIDL ${BIDHAVEN_MINGW_TRIPLET}-widl CACHE STRING "IDL compiler for type libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${BIDHAVEN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: no libwinpthread-1.dll, libgcc or libstdc++ DLL has to sit beside each
# program, DLL or test.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and gtest's discovery) run under Wine.
find_program(BIDHAVEN_WINE NAMES wine wine64)
if(BIDHAVEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BIDHAVEN_WINE})
endif()
