// quoralin-server serve --data DIR [--port N] [--test-control] ...
// quoralin-server invite --data DIR
#include <csignal>
#include <iostream>
#include <string>

#include "private_file.hpp"
#include "server.hpp"

namespace {

// Exit status 2 means the command line was wrong; failures while running return 1 from main.
int usage() {
    std::cerr << "usage: quoralin-server serve --data DIR [--port 8443] [--threads N] [--test-control]\n"
                 "                             [--access-ttl S] [--refresh-ttl S] [--activation-ttl S]\n"
                 "                             [--device-link-ttl-ms MS]\n"
                 "                             [--asr-model FILE --asr-model-sha256 HEX]\n"
                 "                             [--asr-engine FILE --asr-engine-sha256 HEX]\n"
                 "                             [--stun-url URL]... [--turn-url URL]... [--turn-secret-file FILE]\n"
                 "                             [--ice-ttl S] [--blob-grace S]\n"
                 "       quoralin-server invite --data DIR\n";
    return 2;
}

}  // namespace

// Options are parsed into config before anything is opened. Then "invite" prints one invite and
// exits, while "serve" runs until SIGINT or SIGTERM arrives.
int main(int argc, char** argv) {
    using namespace quoralin::server;
    if (argc < 2) return usage();
    const std::string command = argv[1];
    Config config;
    Config::Download asr_model, asr_engine;
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves i onto the value, so the loop's own ++i steps past it. For "--port 8443", i
            // goes from the option to 8443 and the next round starts after it. An option that ends
            // the line throws instead of reading past argv.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--data") config.data_dir = value();
            else if (arg == "--port") config.port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (arg == "--threads") config.threads = std::stoi(value());
            else if (arg == "--test-control") config.test_control = true;
            else if (arg == "--access-ttl") config.access_ttl_s = std::stoll(value());
            else if (arg == "--refresh-ttl") config.refresh_ttl_s = std::stoll(value());
            else if (arg == "--activation-ttl") config.activation_ttl_s = std::stoll(value());
            else if (arg == "--device-link-ttl-ms") config.device_link_ttl_ms = std::stoll(value());
            else if (arg == "--asr-model") asr_model.file = value();
            else if (arg == "--asr-model-sha256") asr_model.sha256 = value();
            else if (arg == "--asr-engine") asr_engine.file = value();
            else if (arg == "--asr-engine-sha256") asr_engine.sha256 = value();
            else if (arg == "--stun-url") config.ice.stun_urls.push_back(value());
            else if (arg == "--turn-url") config.ice.turn_urls.push_back(value());
            // A file, so the relay's shared secret shows in no process list.
            else if (arg == "--turn-secret-file") config.ice.turn_secret = read_owner_only_secret(value(), "TURN secret file");
            else if (arg == "--ice-ttl") config.ice.ttl_s = std::stoll(value());
            else if (arg == "--blob-grace") config.blob_grace_s = std::stoll(value());
            else throw std::invalid_argument("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        // Number parsing errors from std::stoi and its relatives land here too, as does a refused
        // TURN secret file, so each of them ends with the usage text and status 2.
        std::cerr << e.what() << "\n";
        return usage();
    }
    if (config.data_dir.empty()) return usage();
    // A download is offered only together with the digest it must have.
    for (const auto& [download, slot] : {std::pair{&asr_model, &config.asr_model}, std::pair{&asr_engine, &config.asr_engine}}) {
        // Both empty or both set passes; a file without a digest, or a digest without a file, is
        // refused.
        if (download->file.empty() != download->sha256.empty()) return usage();
        if (!download->file.empty()) *slot = *download;
    }

    try {
        // Runs before the database or the server opens anything in the folder. Other commands are
        // left out, so a mistyped command does not create or change a folder.
        if (command == "invite" || command == "serve") ensure_private_dir(config.data_dir);
        if (command == "invite") {
            Db db(config.data_dir / "server.sqlite3");
            std::cout << issue_invite(db) << std::endl;
            return 0;
        }
        // Anything but "serve" stops here, before signals are blocked.
        if (command != "serve") return usage();
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // Must come before Server is built. A thread started with these signals unblocked could
        // receive SIGTERM with its default action, which would end the process without
        // server.stop(). A signal that arrives during start-up stays pending until sigwait takes
        // it.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // pool threads inherit the mask
        Server server(config);
        server.start();
        std::cout << "quoralin-server listening on https://localhost:" << server.port() << " (CA "
                  << (config.data_dir / "ca.pem").string() << ")" << std::endl;
        int sig = 0;
        // The main thread sleeps here while the server works; either signal lets it go on to an
        // orderly stop.
        sigwait(&signals, &sig);
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        // Start-up failures arrive here as well, such as a data folder that ensure_private_dir
        // refuses.
        std::cerr << "quoralin-server: " << e.what() << "\n";
        return 1;
    }
}
