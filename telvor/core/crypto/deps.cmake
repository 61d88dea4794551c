# Payload encryption and digests run on OpenSSL's EVP interface.
find_package(OpenSSL REQUIRED)
list(APPEND TELVOR_CORE_DEPS OpenSSL::Crypto)

# Encryption against `openssl enc` and queue push/pop rates (Google Benchmark). The source sits
# below tests/ so that neither the library nor the test executable picks it up.
if(BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(telvor_persist_bench ${CMAKE_CURRENT_LIST_DIR}/../tests/bench/persist_bench.cpp)
  target_link_libraries(telvor_persist_bench PRIVATE telvor_core benchmark::benchmark benchmark::benchmark_main)
endif()
