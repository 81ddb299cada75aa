// whisper-cli for development: the same command line as the speech engine the client
// installs (-m MODEL -f WAV -l LANG -t N -nt -np -otxt -of BASE), recognising English speech
// with pocketsphinx and the Debian English model. Writes BASE.txt; reports on standard error
// and with a non-zero exit code. No model for other languages exists on this machine.
#include <pocketsphinx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <quoralin/wav/wav.hpp>

#include "model_bundle.hpp"
#include "resample.hpp"

namespace fs = std::filesystem;
namespace audio = quoralin::audio;
namespace dev_engine = quoralin::server::dev_engine;

namespace {

constexpr unsigned kModelRate = 16000;

struct Options {
    std::string model, wav, language = "en", base;
    bool text = false;
};

bool parse(int argc, char** argv, Options& o, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string ignored;
        if (a == "-m" || a == "--model") {
            if (!value(o.model)) break;
        } else if (a == "-f" || a == "--file") {
            if (!value(o.wav)) break;
        } else if (a == "-l" || a == "--language") {
            if (!value(o.language)) break;
        } else if (a == "-of" || a == "--output-file") {
            if (!value(o.base)) break;
        } else if (a == "-t" || a == "--threads") {
            if (!value(ignored)) break;
        } else if (a == "-otxt" || a == "--output-txt") {
            o.text = true;
        } else if (a == "-nt" || a == "--no-timestamps" || a == "-np" || a == "--no-prints") {
        } else {
            why = "unknown option " + a;
            return false;
        }
    }
    if (o.model.empty() || o.wav.empty() || o.base.empty() || !o.text) {
        why = "usage: whisper-cli -m MODEL -f WAV -l en -otxt -of BASE";
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int give_up(const std::string& why) {
    std::cerr << "whisper-cli: " << why << "\n";
    return 1;
}

std::optional<std::string> recognise(const dev_engine::UnpackedModel& model, const std::vector<std::int16_t>& samples) {
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm", model.language.c_str(),
                                   "-dict", model.dictionary.c_str(), "-logfn", "/dev/null",
                                   // Digital silence between words throws the feature normalisation
                                   // off; half a bit of noise, from a fixed seed, keeps runs alike.
                                   "-dither", "yes", "-seed", "1", nullptr);
    if (!config) return std::nullopt;
    ps_decoder_t* decoder = ps_init(config);
    std::optional<std::string> text;
    if (decoder && ps_start_utt(decoder) == 0 &&
        ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) >= 0 && ps_end_utt(decoder) == 0) {
        std::int32_t score = 0;
        const char* hypothesis = ps_get_hyp(decoder, &score);
        text = hypothesis ? hypothesis : "";
    }
    if (decoder) ps_free(decoder);
    cmd_ln_free_r(config);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string why;
    if (!parse(argc, argv, options, why)) return give_up(why);
    if (options.language != "en")
        return give_up("no speech model for language \"" + options.language + "\": this engine recognises English only");

    const auto bytes = read_bytes(options.wav);
    if (!bytes) return give_up("cannot read " + options.wav);
    auto audio = audio::read_wav(*bytes);
    if (!audio) return give_up("not a 16-bit PCM WAV file: " + audio.error().message());
    const auto mono = dev_engine::mix_down(audio->samples, audio->channels);
    const auto samples = dev_engine::resample(mono, audio->rate, kModelRate);

    // The model is unpacked beside the output, inside the caller's working folder, and goes
    // again before the engine ends.
    const fs::path unpacked = options.base + ".model";
    auto model = dev_engine::unpack_model(options.model, unpacked, why);
    std::optional<std::string> text;
    if (model) text = recognise(*model, samples);
    std::error_code ec;
    fs::remove_all(unpacked, ec);
    if (!model) return give_up(why);
    if (!text) return give_up("the recogniser could not start with this model");

    std::ofstream out(options.base + ".txt", std::ios::binary | std::ios::trunc);
    out << *text << "\n";
    if (!out.flush()) return give_up("cannot write " + options.base + ".txt");
    return 0;
}
