# Cross build for arm64 (aarch64) on another Debian machine (the preset
# arm64): Debian's cross compilers of the machine's own release
# (crossbuild-essential-arm64: GCC 12 on Debian 12, GCC 14 on Debian 13),
# and the arm64 libraries the tests link (GoogleTest, libbpf with libelf and
# zlib) from a sysroot, which scripts/arm64_sysroot.sh builds on first use
# into a root-owned cache and prints.  The programs themselves need nothing
# of it beyond libc and libstdc++.  Host tools (clang for the BPF objects,
# the tests' tools) are the machine's own.
#
#   TESSARO_ARM64_SYSROOT  a sysroot of one's own instead of the cache's
#                          (its libraries' symbols files in DEBIAN/symbols,
#                          as arm64_sysroot.sh writes them, for the
#                          package's Depends)
#   TESSARO_ARM64_SUITE    the Debian release of the cache's sysroot
#                          (default: the machine's own)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects read this file again: they get the sysroot the
# build found, through CMAKE_TRY_COMPILE_PLATFORM_VARIABLES.
get_property(tessaro_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT tessaro_in_try_compile)
  set(TESSARO_ARM64_SYSROOT "" CACHE PATH
    "arm64 sysroot of one's own (empty: scripts/arm64_sysroot.sh's cache)")
  set(TESSARO_ARM64_SUITE "$ENV{TESSARO_ARM64_SUITE}" CACHE STRING
    "Debian release of the cached arm64 sysroot (empty: the machine's own)")
  if(TESSARO_ARM64_SYSROOT)
    set(TESSARO_ARM64_SYSROOT_USED "${TESSARO_ARM64_SYSROOT}")
  elseif(NOT DEFINED TESSARO_ARM64_SYSROOT_USED)
    # Asked once in every configuration (CMake reads this file twice in
    # the first), so that a changed package list or release gets its own
    # sysroot; cheap once it is there.
    get_filename_component(tessaro_sysroot_script
      "${CMAKE_CURRENT_LIST_DIR}/../scripts/arm64_sysroot.sh" ABSOLUTE)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "TESSARO_ARM64_SUITE=${TESSARO_ARM64_SUITE}"
              "TESSARO_ARM64_CXX=${CMAKE_CXX_COMPILER}" ${tessaro_sysroot_script}
      OUTPUT_VARIABLE TESSARO_ARM64_SYSROOT_USED
      ERROR_VARIABLE tessaro_sysroot_error
      RESULT_VARIABLE tessaro_sysroot_status
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(STRIP "${tessaro_sysroot_error}" tessaro_sysroot_error)
    if(NOT tessaro_sysroot_status EQUAL 0 OR NOT IS_DIRECTORY "${TESSARO_ARM64_SYSROOT_USED}")
      message(FATAL_ERROR " ${tessaro_sysroot_error}")
    endif()
    if(tessaro_sysroot_error)
      # What it built or removed.
      message(STATUS "${tessaro_sysroot_error}")
    endif()
    message(STATUS "arm64 sysroot: ${TESSARO_ARM64_SYSROOT_USED}")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARO_ARM64_SYSROOT_USED)

set(CMAKE_SYSROOT "${TESSARO_ARM64_SYSROOT_USED}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libbpf) reads the sysroot's .pc files only, and prefixes
# their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
