# Proxy and relay figures against the stand-in spot service, side by side
# with nginx (a script that prints its figures), run by scripts/bench.
if(TUNELINK_BENCH)
  add_executable(proxy_bench_server ${CMAKE_SOURCE_DIR}/bench/proxy_bench_server.cpp)
  target_link_libraries(proxy_bench_server PRIVATE tl_app_server tl_spots tl_server tl_warnings)
  add_executable(spots_relay_bench ${CMAKE_SOURCE_DIR}/bench/spots_relay_bench.cpp)
  target_link_libraries(spots_relay_bench PRIVATE tl_boost OpenSSL::SSL OpenSSL::Crypto tl_warnings)
  set_target_properties(proxy_bench_server spots_relay_bench PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
  add_dependencies(proxy_bench_server spotservice spots_relay_bench)
  tl_add_script_bench(proxy_bench ${CMAKE_SOURCE_DIR}/bench/proxy_bench.py)
endif()
