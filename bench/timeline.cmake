# Timeline reconciliation: the window's reconciler script against a real ListModel and against
# the window's own row model, fed by the backend over a seeded store as the window feeds it.
if(TARGET Qt6::Quick AND TARGET quoralin_backend AND TARGET quoralin_qml)
    quoralin_add_bench(timeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timeline_bench.cpp LIBS Qt6::Quick quoralin_backend quoralin_qml)
    target_include_directories(timeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/qml/chat)
    target_compile_definitions(timeline_bench PRIVATE
        QUORALIN_TIMELINE_MODEL_JS="${PROJECT_SOURCE_DIR}/qml/chat/TimelineModel.js")
endif()
