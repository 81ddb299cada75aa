# Store: GUI-thread reads and the sync ingest, each with and without the per-call connection.
quoralin_add_bench(store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp LIBS quoralin_store)
target_include_directories(store_bench PRIVATE ${PROJECT_SOURCE_DIR}/core/2-components/store/src)
