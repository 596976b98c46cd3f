# The payload decoding benchmark compares the engine's reader with a DOM
# parse by RapidJSON (header-only, Debian's rapidjson-dev) when it is there.
if(TARGET payload_decode_bench)
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
  if(RAPIDJSON_INCLUDE_DIR)
    target_include_directories(payload_decode_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
    target_compile_definitions(payload_decode_bench PRIVATE TESSARO_HAVE_RAPIDJSON=1)
  else()
    message(STATUS "RapidJSON not found: payload_decode_bench runs without the comparison")
  endif()
endif()
