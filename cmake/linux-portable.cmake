# The portable Linux build: compiled and linked against the root folder that
# scripts/linux-sysroot.sh makes (Debian 11's C library, links to Debian 12's static OpenSSL,
# zlib, libyaml and modest, and to the header-only libraries), with libstdc++ linked statically.
# The program then needs only glibc 2.31 or later, libgcc_s and the dynamic loader.
# scripts/release.sh uses it:
#
#   cmake -S . -B build/portable -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-portable.cmake \
#         -DMSUP_LINUX_SYSROOT=<folder printed by scripts/linux-sysroot.sh>
if(NOT MSUP_LINUX_SYSROOT AND DEFINED ENV{MSUP_LINUX_SYSROOT})
  set(MSUP_LINUX_SYSROOT "$ENV{MSUP_LINUX_SYSROOT}")
endif()
if(NOT MSUP_LINUX_SYSROOT OR NOT EXISTS "${MSUP_LINUX_SYSROOT}/.complete")
  message(FATAL_ERROR "MSUP_LINUX_SYSROOT must name the folder made by scripts/linux-sysroot.sh")
endif()
set(MSUP_LINUX_SYSROOT "${MSUP_LINUX_SYSROOT}" CACHE PATH "Root folder of the portable build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MSUP_LINUX_SYSROOT)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_SYSROOT "${MSUP_LINUX_SYSROOT}")
# Headers, libraries and packages only from the root folder.
set(CMAKE_FIND_ROOT_PATH "${MSUP_LINUX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
# GCC searches its own library folder, which holds the host's C library, before the root
# folder's: the root folder's start files (-B) and libraries (-L) come first.
set(_multiarch "${MSUP_LINUX_SYSROOT}/usr/lib/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B${_multiarch} -L${_multiarch} -L${MSUP_LINUX_SYSROOT}/lib/x86_64-linux-gnu -static-libstdc++")
unset(_multiarch)
