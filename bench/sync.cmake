# Needs the local account server, which only the full build (or QUORALIN_BUILD_SERVER) defines.
if(TARGET quoralin_sync AND TARGET quoralin_server_core)
    set(sync_dir ${PROJECT_SOURCE_DIR}/core/5-sync/sync)
    quoralin_add_bench(sync_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_bench.cpp
        LIBS quoralin_sync_test_support quoralin_sync quoralin_server_core quoralin_service_test_support)
    target_include_directories(sync_bench PRIVATE ${sync_dir}/tests)
endif()
