if(TARGET quoralin_crypto)
    quoralin_add_bench(crypto_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cpp LIBS quoralin_crypto)
endif()
