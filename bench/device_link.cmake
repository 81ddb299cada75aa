# Linking up to the eight words against the real local account server over loopback.
if(TARGET quoralin_multi_device AND TARGET quoralin_server_core)
    set(md ${PROJECT_SOURCE_DIR}/core/4-services/multi_device)
    quoralin_add_bench(device_link_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_link_bench.cpp
        LIBS quoralin_multi_device_test_support quoralin_server_test_support quoralin_multi_device quoralin_server_core
            GTest::gtest)
    target_include_directories(device_link_bench PRIVATE ${md}/tests)
endif()
