# Start-up to first frame: a seeder for the data folder; bench/startup-bench runs the client.
include(${PROJECT_SOURCE_DIR}/tests/support/seed_folder.cmake)
add_executable(quoralin-startup-seed ${CMAKE_CURRENT_LIST_DIR}/startup_seed.cpp)
target_link_libraries(quoralin-startup-seed PRIVATE quoralin_seed_folder)
quoralin_warnings(quoralin-startup-seed)
add_dependencies(bench quoralin-startup-seed)
# The baselines: an empty Qt Quick window, built beside the client.
if(TARGET Qt6::Quick)
    qt_add_executable(quoralin-empty-window ${CMAKE_CURRENT_LIST_DIR}/empty_window.cpp)
    target_link_libraries(quoralin-empty-window PRIVATE Qt6::Quick)
    quoralin_warnings(quoralin-empty-window)
    add_dependencies(bench quoralin-empty-window)
    # The activation screen's baseline: a plain window that draws what that screen draws.
    qt_add_executable(quoralin-activation-window ${CMAKE_CURRENT_LIST_DIR}/activation_window.cpp)
    set_source_files_properties(activation_window/Main.qml PROPERTIES QT_RESOURCE_ALIAS Main.qml)
    qt_add_qml_module(quoralin-activation-window
        URI QuoralinBench.Activation
        VERSION 1.0
        RESOURCE_PREFIX /qt/qml
        OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/QuoralinBench/Activation
        QML_FILES activation_window/Main.qml)
    target_link_libraries(quoralin-activation-window PRIVATE Qt6::Quick)
    quoralin_warnings(quoralin-activation-window)
    add_dependencies(bench quoralin-activation-window)
endif()
# The client scrolled to the top of its long chat, for the peak memory figure.
if(TARGET quoralin_app AND TARGET Quoralin_Orvik)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    qt_add_executable(quoralin-memory-probe ${CMAKE_CURRENT_LIST_DIR}/memory_probe.cpp)
    target_link_libraries(quoralin-memory-probe PRIVATE quoralin_app Quoralin_Orvik Qt6::Quick Qt6::Test)
    quoralin_warnings(quoralin-memory-probe)
    add_dependencies(bench quoralin-memory-probe)
endif()
# The client paging its long chat back by wheel turns, each timed to the window's next frame.
if(TARGET quoralin_app AND TARGET Quoralin_Orvik)
    qt_add_executable(quoralin-paging-probe ${CMAKE_CURRENT_LIST_DIR}/paging_probe.cpp)
    target_link_libraries(quoralin-paging-probe PRIVATE quoralin_app Quoralin_Orvik Qt6::Quick Qt6::Test)
    quoralin_warnings(quoralin-paging-probe)
    add_dependencies(bench quoralin-paging-probe)
endif()
