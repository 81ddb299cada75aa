# Needs the local account server, which only the full build (or QUORALIN_BUILD_SERVER) defines.
if(TARGET quoralin_transfer AND TARGET quoralin_server_core)
    # The staged files and the two devices come from the transfer tests' support library (defined
    # once the whole tree is read), not compiled again here; only the bench's own code is timed.
    quoralin_add_bench(transfer_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_bench.cpp
        LIBS quoralin_transfer_test_support PkgConfig::SODIUM)
    # The server runs as its own program, so the memory figures are the client's alone.
    if(TARGET quoralin-server)
        target_compile_definitions(transfer_bench PRIVATE QUORALIN_SERVER_BINARY="$<TARGET_FILE:quoralin-server>")
        add_dependencies(transfer_bench quoralin-server)
    endif()
endif()
