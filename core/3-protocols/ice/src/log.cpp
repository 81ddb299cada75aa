#include <quoralin/ice/log.hpp>

#include <atomic>

namespace quoralin::ice::log {

namespace {
Sink& sink() {
    static Sink s;
    return s;
}
// Read by agents on any thread; a sink is installed before they run.
std::atomic<Level>& max_level() {
    static std::atomic<Level> l{Level::Off};
    return l;
}
}  // namespace

void set_sink(Sink s, Level max) {
    max_level() = Level::Off;
    sink() = std::move(s);
    max_level() = sink() ? max : Level::Off;
}

bool enabled(Level level) { return level != Level::Off && level <= max_level(); }

void write(Level level, const std::string& text) {
    if (enabled(level) && sink()) sink()(level, text);
}

}  // namespace quoralin::ice::log
