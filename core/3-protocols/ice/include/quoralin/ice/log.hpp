#pragma once
// The agent's leveled diagnostic lines. Nothing is written unless a sink is installed (tests
// install one to see what the agent decided); the check is one load when it is off.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace quoralin::ice::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, const std::string&)>;

// Installs the sink with the highest level it wants; an empty sink switches lines off.
void set_sink(Sink sink, Level max);
bool enabled(Level level);
void write(Level level, const std::string& text);

template <typename... A>
void line(Level level, const A&... parts) {
    if (!enabled(level)) return;
    std::ostringstream os;
    (os << ... << parts);
    write(level, os.str());
}

}  // namespace quoralin::ice::log
