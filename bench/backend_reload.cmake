# Model reload on the GUI thread: 200 conversations and a 10,000-message window, against the
# store reads alone.
if(TARGET quoralin_backend)
    quoralin_add_bench(backend_reload_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_reload_bench.cpp LIBS quoralin_backend)
endif()
