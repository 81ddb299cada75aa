# Needs the local account server, which only the full build (or QUORALIN_BUILD_SERVER) defines.
if(TARGET quoralin_media AND TARGET quoralin_server_core)
    set(media_dir ${PROJECT_SOURCE_DIR}/quoralin-client-core/media)
    set(sync_dir ${PROJECT_SOURCE_DIR}/quoralin-client-core/sync)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(MB_SODIUM REQUIRED IMPORTED_TARGET libsodium)
    quoralin_add_bench(media_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp ${media_dir}/tests/media_support.cpp
                ${sync_dir}/tests/sync_support.cpp
        LIBS quoralin_media quoralin_sync quoralin_server_core quoralin_service_test_support PkgConfig::MB_SODIUM)
    target_include_directories(media_bench PRIVATE ${media_dir}/tests ${sync_dir}/tests)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(media_bench PRIVATE -Wno-mismatched-new-delete)
    endif()
endif()
