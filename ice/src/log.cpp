#include <quoralin/ice/log.hpp>

namespace quoralin::ice::log {

namespace {
Sink& sink() {
    static Sink s;
    return s;
}
Level& max_level() {
    static Level l = Level::Off;
    return l;
}
}  // namespace

void set_sink(Sink s, Level max) {
    sink() = std::move(s);
    max_level() = sink() ? max : Level::Off;
}

bool enabled(Level level) { return level != Level::Off && level <= max_level(); }

void write(Level level, const std::string& text) {
    if (enabled(level) && sink()) sink()(level, text);
}

}  // namespace quoralin::ice::log
