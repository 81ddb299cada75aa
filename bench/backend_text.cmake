# Backend text: timeline row keys over a full window, and our Markdown writer against
# cmark-gfm's own HTML renderer on the same messages.
quoralin_add_bench(backend_text_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_text_bench.cpp
    LIBS quoralin_backend ${QUORALIN_CMARK_GFM_EXTENSIONS} ${QUORALIN_CMARK_GFM} ${QUORALIN_LIBCRYPTO})
