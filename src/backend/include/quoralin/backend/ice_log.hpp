#pragma once
// The ICE agent writes its lines only to a sink of its own; the app sends its warnings and
// errors to the application log, beside the other call failures.

namespace quoralin::backend {

// Installs the process's ICE log sink; call once at start, before any agent runs.
void send_ice_log_to_app_log();

}  // namespace quoralin::backend
