# The attachment accessors a screen of 50 media rows asks for, against a screen of text rows
# and the 16 ms frame.
if(TARGET quoralin_backend)
    quoralin_add_bench(attachment_rows_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/attachment_rows_bench.cpp
        LIBS quoralin_backend Qt6::Gui)
endif()
