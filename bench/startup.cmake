# Start-up to first frame: a seeder for the data folder; bench/startup-bench runs the client.
include(${PROJECT_SOURCE_DIR}/tests/support/seed_folder.cmake)
add_executable(quoralin-startup-seed ${CMAKE_CURRENT_LIST_DIR}/startup_seed.cpp)
target_link_libraries(quoralin-startup-seed PRIVATE quoralin_seed_folder)
quoralin_warnings(quoralin-startup-seed)
add_dependencies(bench quoralin-startup-seed)
# The baseline: an empty Qt Quick window, built beside the client.
if(TARGET Qt6::Quick)
    qt_add_executable(quoralin-empty-window ${CMAKE_CURRENT_LIST_DIR}/empty_window.cpp)
    target_link_libraries(quoralin-empty-window PRIVATE Qt6::Quick)
    quoralin_warnings(quoralin-empty-window)
    add_dependencies(bench quoralin-empty-window)
endif()
