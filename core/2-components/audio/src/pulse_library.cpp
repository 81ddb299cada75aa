/*
 * Binds the listed libpulse and libpulse-simple functions into one table, once, and hands every
 * caller a pointer to that shared table or the error that stopped it.
 */
#include "pulse_library.hpp"

#include <quoralin/lazy_library/lazy_library.hpp>

namespace quoralin::audio::pulse {
namespace {

Result<Library> resolve() {
    static LazyLibrary pulse("libpulse.so.0");
    static LazyLibrary simple("libpulse-simple.so.0");
    Library table;
    QUORALIN_PULSE_FUNCTIONS(QUORALIN_LAZY_BIND_TABLE)
    return table;
}

}  // namespace

Result<const Library*> library() {
    const auto& resolved = resolved_once<&resolve>();
    if (!resolved) return fail(resolved.error());
    return &*resolved;
}

}  // namespace quoralin::audio::pulse
