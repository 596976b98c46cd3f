# The XDP ingress object `xdp_ingress.o`: compiled with clang for the BPF
# target and installed as <prefix>/bpf/xdp_ingress.o, the first place the
# engine looks for it (beside <prefix>/bin/tessaro-bpf).
#
# TESSARO_XDP_OBJECT holds the path of the built object for the tests.

find_program(TESSARO_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
if(NOT TESSARO_BPF_CLANG)
  tessaro_missing_package(clang "a clang compiler for the BPF target")
endif()
if(NOT EXISTS /usr/include/bpf/bpf_helpers.h)
  tessaro_missing_package(libbpf-dev "the libbpf headers (bpf/bpf_helpers.h)")
endif()

# linux/types.h pulls in asm/types.h, which Debian keeps under the multiarch
# include directory that clang does not search for the bpf target.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TESSARO_BPF_ARCH_INCLUDE /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(TESSARO_BPF_ARCH_INCLUDE /usr/include/${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()

set(TESSARO_XDP_SOURCE ${CMAKE_SOURCE_DIR}/bpf/xdp_ingress.c)
set(TESSARO_XDP_OBJECT ${CMAKE_BINARY_DIR}/bpf/xdp_ingress.o)

add_custom_command(
  OUTPUT ${TESSARO_XDP_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bpf
  COMMAND ${TESSARO_BPF_CLANG} -O2 -g -target bpf
          -Wall -Wextra -Werror
          -I${TESSARO_BPF_ARCH_INCLUDE}
          -MD -MF ${TESSARO_XDP_OBJECT}.d
          -c ${TESSARO_XDP_SOURCE} -o ${TESSARO_XDP_OBJECT}
  DEPENDS ${TESSARO_XDP_SOURCE}
  DEPFILE ${TESSARO_XDP_OBJECT}.d
  COMMENT "Compiling XDP object xdp_ingress.o"
  VERBATIM)
add_custom_target(xdp_ingress_object ALL DEPENDS ${TESSARO_XDP_OBJECT})

install(FILES ${TESSARO_XDP_OBJECT} DESTINATION bpf)
