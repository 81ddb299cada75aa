// A stand-in for the speech engine in tests. It takes exactly the engine's thirteen switches,
// reads the model and the WAV, and then does what the file "scenario" beside it says:
//   transcript=<text>   written to <output base>.txt (\n, \t and \\ unescaped); absent: no file
//   transcript_hex=<hex> the same, as raw bytes
//   stderr=<text>       written to standard error (stderr_hex=<hex>: as raw bytes)
//   exit=<n>            exit code (default 0)
//   sleep_ms=<n>        wait before writing anything
//   wait_for=<path>     wait until that path exists (a minute at most) before writing anything
// Each run appends what it saw to "runs.log" beside it: one line of fields separated by '|'.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voice_file.hpp"

namespace fs = std::filesystem;

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path home = self.parent_path();
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool shape = args.size() == 13 && args[0] == "-m" && args[2] == "-f" && args[4] == "-l" &&
                       (args[5] == "en" || args[5] == "ru") && args[6] == "-t" && args[7] == "6" && args[8] == "-nt" &&
                       args[9] == "-np" && args[10] == "-otxt" && args[11] == "-of";
    char probe;
    const ssize_t from_stdin = ::read(0, &probe, 1);
    const std::string wav = shape ? read_all(args[3]) : std::string();
    const long long samples = standin_wav_samples(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size());
    std::error_code ec;
    const auto model_size = shape ? fs::file_size(args[1], ec) : 0;
    const char* library_path = std::getenv("LD_LIBRARY_PATH");
    {
        std::ofstream log(home / "runs.log", std::ios::app);
        log << "args=";
        for (std::size_t i = 0; i < args.size(); ++i) log << (i ? " " : "") << args[i];
        log << "|ld=" << (library_path ? library_path : "") << "|stdin=" << from_stdin << "|samples=" << samples
            << "|model=" << (ec ? -1 : static_cast<long long>(model_size)) << "|tmpdir=" << (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
            << "|pid=" << ::getpid() << "\n";
    }
    if (!shape) {
        std::cerr << "unexpected arguments";
        return 64;
    }
    if (samples < 0 || ec) {
        std::cerr << "cannot read the model or the voice note";
        return 65;
    }

    std::map<std::string, std::string> scenario;
    std::istringstream lines(read_all(home / "scenario"));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) scenario[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (scenario.count("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(scenario["sleep_ms"])));
    if (scenario.count("wait_for")) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(scenario["wait_for"]) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (scenario.count("transcript") || scenario.count("transcript_hex")) {
        std::ofstream out(args[12] + ".txt", std::ios::binary);
        out << (scenario.count("transcript") ? unescape(scenario["transcript"]) : from_hex(scenario["transcript_hex"]));
    }
    if (scenario.count("stderr")) std::cerr << unescape(scenario["stderr"]);
    if (scenario.count("stderr_hex")) std::cerr << from_hex(scenario["stderr_hex"]);
    return scenario.count("exit") ? std::stoi(scenario["exit"]) : 0;
}
