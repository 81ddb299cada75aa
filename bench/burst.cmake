# A burst received with the chat open: the scripted sender and the bare receiver of
# bench/burst-bench, which runs them beside the client and the local account server, and its
# baseline: a minimal chat list taking the same burst.
if(TARGET quoralin_sync AND TARGET quoralin-server)
    add_executable(quoralin-burst-peer ${CMAKE_CURRENT_LIST_DIR}/burst_peer.cpp)
    target_link_libraries(quoralin-burst-peer PRIVATE quoralin_sync quoralin_service quoralin_platform_secret
                          quoralin_service_test_support)
    quoralin_warnings(quoralin-burst-peer)
    add_dependencies(bench quoralin-burst-peer)
endif()

if(TARGET Qt6::Quick)
    qt_add_executable(quoralin-burst-list ${CMAKE_CURRENT_LIST_DIR}/burst_list.cpp)
    target_link_libraries(quoralin-burst-list PRIVATE Qt6::Quick)
    quoralin_warnings(quoralin-burst-list)
    add_dependencies(bench quoralin-burst-list)
endif()
