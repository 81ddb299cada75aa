#pragma once
// Registers the backend library's ChatBackend as this module's ChatBackend type.
#include <QtQml/qqml.h>

#include "quoralin/backend/chat_backend.hpp"

struct ChatBackendRegistration {
    Q_GADGET
    QML_FOREIGN(ChatBackend)
    QML_NAMED_ELEMENT(ChatBackend)
};
