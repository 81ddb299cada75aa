# Word error rate of the installed speech engine, run as the client runs it, against Debian's
# own pocketsphinx_batch on the same recordings and the same model.
if(TARGET quoralin_dev_whisper_cli AND TARGET quoralin_server_core)
    quoralin_add_bench(asr_wer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asr_wer_bench.cpp
        LIBS quoralin_asr quoralin_asr_build_settings quoralin_server_core quoralin_platform)
    target_compile_definitions(asr_wer_bench PRIVATE
        QUORALIN_ASR_PACKAGES="${QUORALIN_ASR_PACKAGES}"
        QUORALIN_SPHINX_MODEL_DIR="${QUORALIN_SPHINX_MODEL_DIR}")
    add_dependencies(asr_wer_bench quoralin_asr_packages)
endif()
