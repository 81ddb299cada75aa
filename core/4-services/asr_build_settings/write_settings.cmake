# Writes the client's speech-recognition settings with the digests of the packages this tree
# built: cmake -DIN=... -DOUT=... -DMODEL_DIGEST_FILE=... -DENGINE_DIGEST_FILE=... and the
# ASR_* values -P write_settings.cmake
file(READ "${MODEL_DIGEST_FILE}" ASR_MODEL_SHA256)
file(READ "${ENGINE_DIGEST_FILE}" ASR_ENGINE_ARCHIVE_SHA256)
string(STRIP "${ASR_MODEL_SHA256}" ASR_MODEL_SHA256)
string(STRIP "${ASR_ENGINE_ARCHIVE_SHA256}" ASR_ENGINE_ARCHIVE_SHA256)
configure_file("${IN}" "${OUT}.new" @ONLY)
# Rewritten only when it changed, so a rebuild of the packages with the same bytes compiles nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
