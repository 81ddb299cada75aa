// quoralin-startup-seed DATA_FOLDER: fills a client data folder the way a long-used device
// leaves it (a stored account and session, 200 conversations, one of them 10,000 messages
// long), for the start-up benchmark. Messages are stored as the sync loop stores what it
// receives, with bodies in the form their senders queue them.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/seed_folder.hpp"

using quoralin::testing::SeedFolder;

namespace {

bool ok(const quoralin::Status& s, const char* what) {
    if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().full().c_str());
    return static_cast<bool>(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quoralin-startup-seed DATA_FOLDER\n");
        return 2;
    }
    auto opened = SeedFolder::open(argv[1]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().full().c_str());
        return 1;
    }
    SeedFolder& seed = *opened;
    if (!ok(seed.account("Анна"), "account")) return 1;
    if (!ok(seed.identity(), "identity")) return 1;

    constexpr std::int64_t kStart = 1'760'000'000'000;
    std::int64_t at = kStart + 1000;
    // The long chat is seeded last, so it is the newest and the one the window opens.
    for (int k = 0; k < 200; ++k) {
        const int c = (k + 1) % 200;
        const auto peer = SeedFolder::id(20'000 + c);
        const auto chat = seed.direct("Собеседник " + std::to_string(c + 1), peer, kStart + c);
        const int messages = c == 0 ? 10'000 : 20;
        for (int m = 0; m < messages; ++m) {
            at += 60'000;
            seed.text(chat, m % 3 == 0 ? seed.own_device() : peer, at,
                      "Сообщение " + std::to_string(m) + ": **важно** и немного текста, как в обычной переписке.");
        }
        if (!ok(seed.flush(), "messages")) return 1;
    }
    if (!ok(seed.session(), "session")) return 1;
    std::printf("seeded %s: 200 conversations, %llu messages\n", argv[1],
                static_cast<unsigned long long>(seed.event_count()));
    return 0;
}
