#pragma once
// What the ICE benchmarks share: ratios of medians printed after the runs, and a private network
// namespace with its loopback up, so that the agents' traffic stays inside it.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace quoralin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.iterations <= 0) continue;
            if (r.run_type == Run::RT_Iteration && !r.report_big_o) ns_.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Ratio(const char* label, const std::string& subject, const std::string& baseline) {
        if (ns_.count(subject) && ns_.count(baseline) && ns_[baseline] > 0)
            std::printf("%s: %.2fx baseline (%s / %s)\n", label, ns_[subject] / ns_[baseline], subject.c_str(),
                        baseline.c_str());
    }

private:
    std::map<std::string, double> ns_;
};

// A private network namespace with its loopback up, when the process may make one.
inline const char* enter_loopback_namespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    int flags = CLONE_NEWNET;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) return "host loopback";
    if (flags & CLONE_NEWUSER) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    const bool up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up ? "private namespace loopback" : "host loopback";
}

}  // namespace quoralin::bench
