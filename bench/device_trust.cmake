quoralin_add_bench(device_trust_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_trust_bench.cpp
    LIBS quoralin_device_trust PkgConfig::SODIUM)
target_include_directories(device_trust_bench PRIVATE ${PROJECT_SOURCE_DIR}/core/2-components/device_trust/tests)
