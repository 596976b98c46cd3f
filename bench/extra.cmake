# The payload decoding benchmark compares the engine's reader with a DOM
# parse by RapidJSON (header-only, Debian's rapidjson-dev) when it is there;
# the whole-run benchmark measures the engine against a small program that
# does nothing but that parse.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
if(RAPIDJSON_INCLUDE_DIR)
  if(TARGET payload_decode_bench)
    target_include_directories(payload_decode_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
    target_compile_definitions(payload_decode_bench PRIVATE TESSARO_HAVE_RAPIDJSON=1)
  endif()
  add_executable(rapidjson_parse rapidjson_parse.cpp)
  target_include_directories(rapidjson_parse SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
else()
  message(STATUS "RapidJSON not found: the benchmarks run without the comparison")
endif()
if(TARGET apply_run_bench)
  target_compile_definitions(apply_run_bench PRIVATE TESSARO_ENGINE_PATH="$<TARGET_FILE:tessaro-bpf>")
  add_dependencies(apply_run_bench tessaro-bpf)
  if(TARGET rapidjson_parse)
    target_compile_definitions(apply_run_bench PRIVATE
      TESSARO_RAPIDJSON_PARSE_PATH="$<TARGET_FILE:rapidjson_parse>")
    add_dependencies(apply_run_bench rapidjson_parse)
  endif()
endif()

# The XDP program's cost runs the built object through BPF_PROG_TEST_RUN
# with libbpf.
if(TARGET xdp_ingress_bench)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)
  target_link_libraries(xdp_ingress_bench PRIVATE PkgConfig::LIBBPF)
  target_compile_definitions(xdp_ingress_bench PRIVATE TESSARO_XDP_INGRESS_OBJECT="${TESSARO_XDP_INGRESS_OBJECT}")
  add_dependencies(xdp_ingress_bench xdp_ingress_object)
endif()

# The egress checksum action's cost per packet runs the built objects
# through BPF_PROG_TEST_RUN with the BPF tests' loading helper.
if(TARGET egress_csum_bench)
  target_link_libraries(egress_csum_bench PRIVATE tessaro_bpf_test_support)
  target_compile_definitions(egress_csum_bench PRIVATE
    TESSARO_EGRESS_CSUM_OBJECT="${TESSARO_EGRESS_CSUM_OBJECT}"
    TESSARO_ACTION_HARNESS_OBJECT="${TESSARO_BPF_OBJECT_DIR}/action_harness.o")
  add_dependencies(egress_csum_bench egress_csum_object action_harness_object)
endif()
