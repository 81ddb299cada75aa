if(TARGET quoralin_app)
    quoralin_add_bench(app_log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_log_bench.cpp LIBS quoralin_app)
endif()
