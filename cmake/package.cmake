# Debian package of the engine: `cpack -G DEB` in a configured and built tree
# gives tessaro-bpf_<version>_<arch>.deb with
#
#   /opt/tessaro/bin/tessaro-bpf     the engine (stripped)
#   /opt/tessaro/bin/tessaro-status  the read-only status tool for operators (stripped)
#   /opt/tessaro/bpf/xdp_ingress.o   the XDP object it loads (without DWARF)
#   /opt/tessaro/bpf/egress_csum.o   the checksum action of its egress filters
#   /opt/tessaro/runtime/            empty, root only: the parent service puts
#                                    the launch key there and the engine keeps
#                                    its state file there
#   /usr/sbin/tessaro-status         -> /opt/tessaro/bin/tessaro-status
#   /usr/share/man/man8/             tessaro-bpf.8.gz, tessaro-status.8.gz
#   /usr/share/doc/tessaro-bpf/      copyright, changelog.gz
#   /usr/share/lintian/overrides/tessaro-bpf
#
# and beside it tessaro-bpf-dbgsym_<version>_<arch>.ddeb with the binaries'
# debug information (cmake/deb_strip.cmake); the Debian texts come from
# packaging/debian (cmake/deb_docs.cmake); the link on PATH and the manual
# pages' place are cmake/deb_paths.cmake's.
#
# The key file is a secret of each installation and is never part of the
# package; neither is a state file.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tessaro-bpf")
set(CPACK_PACKAGE_VENDOR "Tessaro")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "privileged engine that programs per-rule IPv4 address rewriting into the kernel")
set(CPACK_PACKAGE_DESCRIPTION
  "tessaro-bpf is started by the Tessaro service with the action apply and a\n\
set of rules on standard input. For each rule and interface it installs a\n\
traffic-control egress filter that rewrites the IPv4 source address of\n\
outgoing packets (with a BPF action that keeps segmentation-offload\n\
checksums right), and an XDP program with a pinned rule map that rewrites the\n\
destination address of the replies. It is not meant to be run by hand;\n\
tessaro-status shows an operator what it applied and where the host has\n\
drifted from it.")
set(CPACK_PACKAGE_CONTACT "Tessaro maintainers <maintainers@tessaro.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/tessaro")
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_NAME "tessaro-bpf")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# Natively the machine's own architecture (dpkg --print-architecture);
# a cross build's is the target's.
if(CMAKE_CROSSCOMPILING)
  execute_process(
    COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE arch_status)
  if(NOT arch_status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
    tessaro_missing_package(dpkg-dev "dpkg-architecture (the Debian architecture of ${CMAKE_LIBRARY_ARCHITECTURE})")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The summary is the Description's first line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

# The tools the engine runs by name: tc (iproute2), bpftool, mount.  It also
# runs mountpoint (util-linux) and id (coreutils), but those packages are
# essential, and a package never names essential packages.  The shared
# libraries come from dpkg-shlibdeps when it is there; otherwise they are
# named by hand.
set(TESSARO_DEB_TOOL_DEPENDS "iproute2, bpftool, mount")
find_program(TESSARO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESSARO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TESSARO_DEB_TOOL_DEPENDS}")
  if(CMAKE_CROSSCOMPILING)
    # The target's libraries are in the sysroot, not installed: dpkg-shlibdeps
    # finds them there (-l) and, as they belong to no installed package,
    # takes their symbols files from the DEBIAN/ of the tree that holds them,
    # where scripts/arm64_sysroot.sh puts those of every package it
    # unpacked.  The Depends are then the ones a native build computes.
    if(NOT EXISTS "${CMAKE_SYSROOT}/DEBIAN/symbols")
      message(FATAL_ERROR " the sysroot ${CMAKE_SYSROOT} has no DEBIAN/symbols, from which the "
        "package's Depends are computed: scripts/arm64_sysroot.sh builds a sysroot that has")
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, ${TESSARO_DEB_TOOL_DEPENDS}")
endif()

# Stripping and the Debian texts are done on the staged tree, so that they
# reach every binary and BPF object the install rules put in, and nothing
# outside the prefix is ever installed by `cmake --install`.
# A cross build's binaries need the target's binutils (the BPF objects are
# any binutils' to read).
set(binutils_prefix "")
set(binutils_package binutils)
if(CMAKE_CROSSCOMPILING)
  set(binutils_prefix "${CMAKE_LIBRARY_ARCHITECTURE}-")
  set(binutils_package "binutils-${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
find_program(TESSARO_READELF ${binutils_prefix}readelf)
find_program(TESSARO_OBJCOPY ${binutils_prefix}objcopy)
find_program(TESSARO_STRIP ${binutils_prefix}strip)
if(NOT TESSARO_READELF OR NOT TESSARO_OBJCOPY OR NOT TESSARO_STRIP)
  tessaro_missing_package(${binutils_package} "${binutils_prefix}readelf, objcopy or strip")
endif()
find_program(TESSARO_LLVM_STRIP NAMES llvm-strip llvm-strip-16 llvm-strip-15 llvm-strip-14)
if(NOT TESSARO_LLVM_STRIP)
  tessaro_missing_package(llvm "the program 'llvm-strip' (strips BPF objects)")
endif()
set(CPACK_TESSARO_READELF "${TESSARO_READELF}")
set(CPACK_TESSARO_OBJCOPY "${TESSARO_OBJCOPY}")
set(CPACK_TESSARO_STRIP "${TESSARO_STRIP}")
set(CPACK_TESSARO_LLVM_STRIP "${TESSARO_LLVM_STRIP}")
set(CPACK_TESSARO_DEBIAN_DIR "${CMAKE_SOURCE_DIR}/packaging/debian")
# On PATH for operators; the engine is started by its parent service only.
set(CPACK_TESSARO_PATH_TOOLS tessaro-status)
set(CPACK_PRE_BUILD_SCRIPTS
  "${CMAKE_SOURCE_DIR}/cmake/deb_strip.cmake"
  "${CMAKE_SOURCE_DIR}/cmake/deb_docs.cmake"
  "${CMAKE_SOURCE_DIR}/cmake/deb_paths.cmake")

# The runtime directory holds the launch key: root only.
install(DIRECTORY DESTINATION runtime
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

include(CPack)
