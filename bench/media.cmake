if(TARGET quoralin_webrtc_call AND TARGET quoralin_media_test_support)
    quoralin_add_bench(media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp
        LIBS quoralin_webrtc_call quoralin_media_test_support)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(media_bench PRIVATE -Wno-mismatched-new-delete)
    endif()
endif()
