# Needs the local account server, which only the full build (or QUORALIN_BUILD_SERVER) defines.
if(TARGET quoralin_transfer AND TARGET quoralin_server_core)
    set(transfer_dir ${PROJECT_SOURCE_DIR}/core/6-transfer/transfer)
    set(sync_dir ${PROJECT_SOURCE_DIR}/core/5-sync/sync)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(MB_SODIUM REQUIRED IMPORTED_TARGET libsodium)
    quoralin_add_bench(transfer_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_bench.cpp ${transfer_dir}/tests/media_support.cpp
                ${sync_dir}/tests/sync_support.cpp
        LIBS quoralin_transfer quoralin_sync quoralin_server_core quoralin_service_test_support PkgConfig::MB_SODIUM)
    target_include_directories(transfer_bench PRIVATE ${transfer_dir}/tests ${sync_dir}/tests)
    # The server runs as its own program, so the memory figures are the client's alone.
    if(TARGET quoralin-server)
        target_compile_definitions(transfer_bench PRIVATE QUORALIN_SERVER_BINARY="$<TARGET_FILE:quoralin-server>")
        add_dependencies(transfer_bench quoralin-server)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(transfer_bench PRIVATE -Wno-mismatched-new-delete)
    endif()
endif()
