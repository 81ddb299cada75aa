// A process that asks the real consent gate once, as an ordinary user, and prints the answer:
// "ok" or the refusal text. It waits for a line on stdin first, so the test can register an
// authentication agent for this very process before the question is asked.
#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "quoralin/platform_polkit/polkit_consent_gate.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // polkit authorises root without asking; the user at the keyboard is not root.
    if (getuid() == 0) {
        const gid_t nogroup = 65534;
        if (setgroups(1, &nogroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
    }
    std::cout << "ready" << std::endl;
    std::string go;
    std::getline(std::cin, go);
    auto gate = quoralin::platform::make_polkit_consent_gate();
    auto answer = gate->confirm(argv[1]);
    std::cout << (answer ? std::string("ok") : answer.error().message()) << std::endl;
    return 0;
}
