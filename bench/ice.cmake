find_package(OpenSSL 3 REQUIRED)
quoralin_add_bench(ice_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ice_bench.cpp
    LIBS quoralin_ice OpenSSL::Crypto)
