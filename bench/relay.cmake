# Relayed traffic through a coturn the benchmark starts itself, against a direct host pair.
if(TARGET quoralin_ice_test_support)
    quoralin_add_bench(relay_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_bench.cpp LIBS quoralin_ice_test_support)
endif()
