if(TARGET quoralin_webrtc_call AND TARGET quoralin_media_test_support)
    quoralin_add_bench(media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp
        LIBS quoralin_webrtc_call quoralin_media_test_support)
    if(TARGET quoralin_media_ice AND TARGET quoralin_ice_test_support)
        target_link_libraries(media_bench PRIVATE quoralin_media_ice quoralin_ice_test_support)
        target_compile_definitions(media_bench PRIVATE QUORALIN_BENCH_AGENT)
    endif()
endif()
