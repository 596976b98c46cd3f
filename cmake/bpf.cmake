# The BPF objects: each C file of a list compiled with clang for the BPF
# target into its own object (an object's programs share one load command),
# with the shared packet helpers of bpf/ on the include path.
#
#   bpf/xdp_ingress.c  ->  xdp_ingress.o   the XDP ingress program
#   bpf/egress_csum.c  ->  egress_csum.o   the egress filters' checksum action
#
# Both are installed as <prefix>/bpf/<name>.o, the first place the engine
# looks for them (beside <prefix>/bin/tessaro-bpf).  For the tests,
# TESSARO_<NAME>_OBJECT holds the path of each built object (for example
# TESSARO_XDP_INGRESS_OBJECT) and <name>_object is the target that builds it.

find_program(TESSARO_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
if(NOT TESSARO_BPF_CLANG)
  tessaro_missing_package(clang "a clang compiler for the BPF target")
endif()
if(NOT EXISTS /usr/include/bpf/bpf_helpers.h)
  tessaro_missing_package(libbpf-dev "the libbpf headers (bpf/bpf_helpers.h)")
endif()

# linux/types.h pulls in asm/types.h, which Debian keeps under the multiarch
# include directory that clang does not search for the bpf target.  The
# objects are the same for every processor the programs are built for (the
# types they take from there are the generic ones), so the directory is the
# build machine's, where clang and its headers are: a cross build has the
# target's only in a sysroot, or not at all.
if(NOT TESSARO_BPF_ARCH_INCLUDE)
  execute_process(COMMAND ${TESSARO_BPF_CLANG} -print-multiarch
    OUTPUT_VARIABLE build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE multiarch_status ERROR_QUIET)
  if(NOT multiarch_status EQUAL 0 OR build_multiarch STREQUAL "")
    set(build_multiarch ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
  set(TESSARO_BPF_ARCH_INCLUDE /usr/include/${build_multiarch} CACHE PATH
    "The build machine's multiarch include directory (asm/types.h) for the BPF objects")
endif()
if(NOT EXISTS ${TESSARO_BPF_ARCH_INCLUDE}/asm/types.h)
  tessaro_missing_package(linux-libc-dev "${TESSARO_BPF_ARCH_INCLUDE}/asm/types.h")
endif()

set(TESSARO_BPF_OBJECT_DIR ${CMAKE_BINARY_DIR}/bpf)
set(TESSARO_BPF_WARNINGS -Wall -Wextra)
if(TESSARO_WERROR)
  list(APPEND TESSARO_BPF_WARNINGS -Werror)
endif()

# tessaro_bpf_objects(SOURCE_DIR <dir> [INSTALL] NAMES <name>...)
# Builds <dir>/<name>.c into ${TESSARO_BPF_OBJECT_DIR}/<name>.o for every
# name, each with a target <name>_object, sets TESSARO_<NAME>_OBJECT in the
# caller's scope and, with INSTALL, installs the objects into <prefix>/bpf.
function(tessaro_bpf_objects)
  cmake_parse_arguments(PARSE_ARGV 0 arg "INSTALL" "SOURCE_DIR" "NAMES")
  foreach(name IN LISTS arg_NAMES)
    set(source ${arg_SOURCE_DIR}/${name}.c)
    set(object ${TESSARO_BPF_OBJECT_DIR}/${name}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSARO_BPF_OBJECT_DIR}
      COMMAND ${TESSARO_BPF_CLANG} -O2 -g -target bpf
              ${TESSARO_BPF_WARNINGS}
              -I${TESSARO_BPF_ARCH_INCLUDE} -I${CMAKE_SOURCE_DIR}/bpf
              -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling BPF object ${name}.o"
      VERBATIM)
    add_custom_target(${name}_object ALL DEPENDS ${object})
    string(TOUPPER ${name} upper)
    set(TESSARO_${upper}_OBJECT ${object} PARENT_SCOPE)
    if(arg_INSTALL)
      install(FILES ${object} DESTINATION bpf)
    endif()
  endforeach()
endfunction()

tessaro_bpf_objects(SOURCE_DIR ${CMAKE_SOURCE_DIR}/bpf INSTALL NAMES xdp_ingress egress_csum)
