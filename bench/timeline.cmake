# Timeline reconciliation: the window's reconciler script against a real ListModel, fed by the
# backend over a seeded store as the window feeds it.
if(TARGET Qt6::Quick AND TARGET quoralin_backend)
    quoralin_add_bench(timeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timeline_bench.cpp LIBS Qt6::Quick quoralin_backend)
    target_compile_definitions(timeline_bench PRIVATE
        QUORALIN_TIMELINE_MODEL_JS="${PROJECT_SOURCE_DIR}/qml/chat/TimelineModel.js")
endif()
