quoralin_add_bench(records_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/records_bench.cpp LIBS quoralin_records)
