# Cross-build for Windows x86-64 with MinGW-w64 (Debian's compilers of the posix thread model),
# linked statically; tests run under Wine. scripts/build-windows.sh uses it:
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DMSUP_WINDOWS_DEPS=<prefix printed by scripts/windows-deps.sh>
#
# The default x86_64-w64-mingw32-g++ uses the win32 thread model, which has no std::mutex,
# std::condition_variable or std::future in GCC 12: the -posix compilers have them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MSUP_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MSUP_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MSUP_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MSUP_WINDOWS_TRIPLE}-windres)

# The prefix of the Windows libraries (libyaml, OpenSSL, modest, GoogleTest, and CMake packages
# for Debian's Boost, nlohmann-json and fmt headers).
if(NOT MSUP_WINDOWS_DEPS AND DEFINED ENV{MSUP_WINDOWS_DEPS})
  set(MSUP_WINDOWS_DEPS "$ENV{MSUP_WINDOWS_DEPS}")
endif()
if(NOT MSUP_WINDOWS_DEPS OR NOT EXISTS "${MSUP_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "MSUP_WINDOWS_DEPS must name the prefix made by scripts/windows-deps.sh")
endif()
set(MSUP_WINDOWS_DEPS "${MSUP_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MSUP_WINDOWS_DEPS)

# Headers and libraries come only from the prefix and MinGW-w64's own folder (zlib is there):
# never from the host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH "${MSUP_WINDOWS_DEPS}" /usr/${MSUP_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${MSUP_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
# Libraries linked by name (modest) are found in the prefix, as on Linux in the system folders.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${MSUP_WINDOWS_DEPS}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${MSUP_WINDOWS_DEPS}/include")

# Windows 10 APIs; a static program needs no MinGW DLL (libwinpthread, libstdc++, libgcc) beside it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${MSUP_WINDOWS_DEPS}/lib")

# add_test and gtest_discover_tests run the programs through Wine, in a Wine prefix of the build
# tree (scripts/test-windows.sh starts and ends its wineserver).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine.sh;${CMAKE_BINARY_DIR}/wineprefix")
