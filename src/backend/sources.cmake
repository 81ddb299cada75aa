# The ChatBackend bridge, compiled into the QML module's backing target so that
# `import Quoralin.Orvik` registers ChatBackend.
set(QUORALIN_BACKEND_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORALIN_BACKEND_SOURCES
    ${QUORALIN_BACKEND_DIR}/backend_operations.hpp
    ${QUORALIN_BACKEND_DIR}/bridge_guard.hpp
    ${QUORALIN_BACKEND_DIR}/chat_backend.hpp
    ${QUORALIN_BACKEND_DIR}/chat_backend.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_calls.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_conversations.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_devices.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_media.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_messages.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_messaging.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_preferences.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_session.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_state.hpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_state.cpp
    ${QUORALIN_BACKEND_DIR}/chat_backend_timeline.cpp
    ${QUORALIN_BACKEND_DIR}/credential_source.hpp
    ${QUORALIN_BACKEND_DIR}/credential_source.cpp
    ${QUORALIN_BACKEND_DIR}/draft_saver.hpp
    ${QUORALIN_BACKEND_DIR}/draft_saver.cpp
    ${QUORALIN_BACKEND_DIR}/gui_queue.hpp
    ${QUORALIN_BACKEND_DIR}/gui_queue.cpp
    ${QUORALIN_BACKEND_DIR}/markdown.hpp
    ${QUORALIN_BACKEND_DIR}/markdown.cpp
    ${QUORALIN_BACKEND_DIR}/markdown_headings.hpp
    ${QUORALIN_BACKEND_DIR}/markdown_headings.cpp
    ${QUORALIN_BACKEND_DIR}/model_reload.hpp
    ${QUORALIN_BACKEND_DIR}/model_reload.cpp
    ${QUORALIN_BACKEND_DIR}/message_content.hpp
    ${QUORALIN_BACKEND_DIR}/message_content.cpp
    ${QUORALIN_BACKEND_DIR}/operations_calls.cpp
    ${QUORALIN_BACKEND_DIR}/operations_common.hpp
    ${QUORALIN_BACKEND_DIR}/operations_conversations.cpp
    ${QUORALIN_BACKEND_DIR}/operations_devices.cpp
    ${QUORALIN_BACKEND_DIR}/operations_markdown.cpp
    ${QUORALIN_BACKEND_DIR}/operations_media.cpp
    ${QUORALIN_BACKEND_DIR}/media_files.hpp
    ${QUORALIN_BACKEND_DIR}/media_files.cpp
    ${QUORALIN_BACKEND_DIR}/media_tasks.hpp
    ${QUORALIN_BACKEND_DIR}/media_tasks.cpp
    ${QUORALIN_BACKEND_DIR}/operations_messages.cpp
    ${QUORALIN_BACKEND_DIR}/operations_messaging.cpp
    ${QUORALIN_BACKEND_DIR}/operations_preferences.cpp
    ${QUORALIN_BACKEND_DIR}/operations_session.cpp
    ${QUORALIN_BACKEND_DIR}/operations_timeline.cpp
    ${QUORALIN_BACKEND_DIR}/safe_link.cpp
    ${QUORALIN_BACKEND_DIR}/text_rules.hpp
    ${QUORALIN_BACKEND_DIR}/store_text.hpp
    ${QUORALIN_BACKEND_DIR}/text_rules.cpp
    ${QUORALIN_BACKEND_DIR}/timeline_rows.hpp
    ${QUORALIN_BACKEND_DIR}/timeline_rows.cpp
    ${QUORALIN_BACKEND_DIR}/worker.hpp
    ${QUORALIN_BACKEND_DIR}/worker.cpp
    ${QUORALIN_BACKEND_DIR}/worker_runtime.hpp
    ${QUORALIN_BACKEND_DIR}/worker_runtime.cpp
    ${QUORALIN_BACKEND_DIR}/desktop_toast.hpp
    ${QUORALIN_BACKEND_DIR}/desktop_toast.cpp
    ${QUORALIN_BACKEND_DIR}/message_send.hpp
    ${QUORALIN_BACKEND_DIR}/message_send.cpp
    ${QUORALIN_BACKEND_DIR}/operations_creation.cpp
    ${QUORALIN_BACKEND_DIR}/presence.hpp
    ${QUORALIN_BACKEND_DIR}/presence.cpp
    ${QUORALIN_BACKEND_DIR}/service_target.hpp
    ${QUORALIN_BACKEND_DIR}/service_target.cpp
    ${QUORALIN_BACKEND_DIR}/sync_control.hpp
    ${QUORALIN_BACKEND_DIR}/sync_handle.hpp
    ${QUORALIN_BACKEND_DIR}/outgoing_pipeline.cpp)
# What the backend sources link: the store, the credential entries (the Secret Service in the
# app), the records, and the HTTP client's error classification.
# cmark-gfm parses message Markdown (the writer is ours); OpenSSL hashes the timeline stamps.
find_library(QUORALIN_CMARK_GFM cmark-gfm REQUIRED)
find_library(QUORALIN_LIBCRYPTO crypto REQUIRED)
find_library(QUORALIN_CMARK_GFM_EXTENSIONS cmark-gfm-extensions REQUIRED)
set(QUORALIN_BACKEND_LIBS quoralin_store quoralin_credentials quoralin_platform_secret quoralin_records quoralin_net
    ${QUORALIN_CMARK_GFM_EXTENSIONS} ${QUORALIN_CMARK_GFM} ${QUORALIN_LIBCRYPTO}
    quoralin_service_client quoralin_sync quoralin_media)
