# Debian package of the engine: `cpack -G DEB` in a configured and built tree
# gives tessaro-bpf_<version>_<arch>.deb with
#
#   /opt/tessaro/bin/tessaro-bpf     the engine
#   /opt/tessaro/bpf/xdp_ingress.o   the XDP object it loads
#   /opt/tessaro/bpf/egress_csum.o   the checksum action of its egress filters
#   /opt/tessaro/runtime/            empty, root only: the parent service puts
#                                    the launch key there and the engine keeps
#                                    its state file there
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
destination address of the replies. It is not meant to be run by hand.")
set(CPACK_PACKAGE_CONTACT "Tessaro maintainers <maintainers@tessaro.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/tessaro")
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_NAME "tessaro-bpf")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The summary is the Description's first line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

# The tools the engine runs by name: tc (iproute2), bpftool, mountpoint
# (util-linux), mount, id (coreutils).  The shared libraries come from
# dpkg-shlibdeps when it is there; otherwise they are named by hand.
set(TESSARO_DEB_TOOL_DEPENDS "iproute2, bpftool, mount, util-linux, coreutils")
find_program(TESSARO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESSARO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TESSARO_DEB_TOOL_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, ${TESSARO_DEB_TOOL_DEPENDS}")
endif()

# The runtime directory holds the launch key: root only.
install(DIRECTORY DESTINATION runtime
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

include(CPack)
