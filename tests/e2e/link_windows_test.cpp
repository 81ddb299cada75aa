// Two real clients linked as a person links them: the trusted device opens its devices popup
// and makes a code, the person reads it off that window and types it into the new device's
// window, compares the eight words on both and confirms on both; the trusted device then
// deactivates the new one. Each confirmation asks polkit as the README's machine has it:
// the suite runs under scripts/with-polkit, as scripts/run-local runs the clients, so where no
// authority runs it is the private bus and polkitd that script starts. What the windows show
// is read as a screen reader reads it and kept as screenshots.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quoralin/multi_device/trust_store.hpp>
#include <quoralin/platform/consent_gate.hpp>

#include "quoralin/polkit_testing/polkit_session.hpp"
#include "session.hpp"

extern char** environ;

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Child;
using quoralin::testing::Desktop;
using quoralin::testing::Element;
using quoralin::testing::listing;
using quoralin::testing::read_window;
using quoralin::testing::run_program;
using quoralin::testing::TempFolder;
using namespace std::chrono_literals;

const std::string kWithPolkit = std::string(QUORALIN_SOURCE_DIR) + "/scripts/with-polkit";

// The chats window at its start size.
constexpr Spot kRailSettings{38, 264};
constexpr Spot kSettingsDevices{897, 355};
constexpr Spot kOpenDevices{915, 180};
// The devices popup over it, with one device listed.
constexpr Spot kLinkName{434, 344};
constexpr Spot kCreateCode{887, 344};
// With a code and the words shown.
constexpr Spot kCodesMatch{321, 605};
constexpr Spot kLinkCodeField{589, 367};
constexpr Spot kActivationMain{589, 433};
// Once the words show, the main button sits under them.
constexpr Spot kWordsMatch{589, 484};
// The devices popup with two devices: the second row's button.
constexpr Spot kDeactivateSecond{855, 288};
// The question that names the device before it goes: its confirming button.
constexpr Spot kDeactivateConfirm{700, 436};

const std::string kDevicesVerified = "Цепочка доверия подтверждена ✓";
const std::string kCodeBox = "Одноразовый код подключения";
const std::string kCodesMatchLabel = "Коды совпадают";
const std::string kWordsMatchLabel = "Слова совпадают — подключить";
const std::string kDeactivate = "Деактивировать";

bool shows_named(const std::vector<Element>& window, const std::string& name) {
    return std::any_of(window.begin(), window.end(), [&](const Element& e) { return e.name == name; });
}

// Settings, its devices page, the devices popup; each click waits until its target is on screen.
void open_devices_popup(Client& c) {
    c.click(kRailSettings);
    ASSERT_TRUE(eventually([&] { return shows_named(read_window(c.pid()), "Устройства"); }, 20s)) << listing(c.pid());
    std::this_thread::sleep_for(300ms);  // the panel slides in
    c.click(kSettingsDevices);
    ASSERT_TRUE(eventually([&] { return shows_named(read_window(c.pid()), "Открыть устройства"); }, 20s)) << listing(c.pid());
    std::this_thread::sleep_for(300ms);
    c.click(kOpenDevices);
}

// Active devices in the list the devices popup shows, read from the file it reads.
int active_devices(const Client& c) {
    auto db = c.db();
    if (!db) return -1;
    auto devices = quoralin::multi_device::trust_store::list_account_devices(*db);
    if (!devices) return -1;
    return static_cast<int>(std::count_if(devices->begin(), devices->end(), [](const auto& d) {
        return d.state == quoralin::multi_device::AccountDeviceState::active;
    }));
}

// The state the devices popup shows for the device of that name, read from the file it reads.
std::optional<quoralin::records::AccountDeviceState> state_of(const Client& c, const std::string& name) {
    auto db = c.db();
    if (!db) return std::nullopt;
    auto devices = quoralin::multi_device::trust_store::list_account_devices(*db);
    if (!devices) return std::nullopt;
    for (const auto& d : *devices)
        if (d.name == name) return d.state;
    return std::nullopt;
}

// polkit's authority answers on the system bus this process was given, as the clients ask it.
bool authority_answers() {
    return run_program({"dbus-send", "--system", "--print-reply", "--reply-timeout=5000",
                        "--dest=org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                        "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.PolicyKit1.Authority",
                        "string:BackendName"})
               .status == 0;
}

TEST(Linking, TwoWindowsLinkThroughTheDevicesPopupAndTheFirstDeactivatesTheSecond) {
    // polkitd authorises root itself; anyone else is asked for a password this test cannot give.
    if (geteuid() != 0) GTEST_SKIP() << "polkit would ask this user's password";
    ASSERT_TRUE(authority_answers()) << "no polkit authority on the system bus: run under scripts/with-polkit";

    TempFolder root("quoralin-link-e2e");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start());
    Desktop screen;
    const Client::Environment env{{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    Client a("Anna", root.path() / "a", server.ca(), 0, env);
    Client b("Laptop", root.path() / "b", server.ca(), 1200, env);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    a.activate(server.invite());
    ASSERT_TRUE(eventually([&] { return a.account().has_value(); }, 30s)) << "A activates";
    ASSERT_TRUE(eventually([&] { return !a.metadata("verified_roster_snapshot").empty(); }, 30s))
        << "A pins its trust";
    std::this_thread::sleep_for(1500ms);

    // A: settings, devices, the devices popup; it refreshes the list on opening.
    ASSERT_NO_FATAL_FAILURE(open_devices_popup(a));
    const bool verified = eventually([&] { return shows_named(read_window(a.pid()), kDevicesVerified); }, 30s);
    screen.screenshot(shots_folder() / "link-windows-1-popup.png");
    ASSERT_TRUE(verified) << "A's popup verifies the device list; it shows:" << listing(a.pid());
    a.click(kLinkName);
    a.type("Laptop");
    a.click(kCreateCode);
    std::string code;
    const bool coded = eventually(
        [&] {
            for (const auto& e : read_window(a.pid()))
                if (e.name == kCodeBox && e.text.rfind("VE1-", 0) == 0) code = e.text;
            return !code.empty();
        },
        30s);
    screen.screenshot(shots_folder() / "link-windows-2-code.png");
    ASSERT_TRUE(coded) << "A shows a link code; it shows:" << listing(a.pid());

    // B: connect to an existing account with the code read off A's window.
    b.click(kExistingAccount);
    std::this_thread::sleep_for(500ms);
    b.click(kNameField);
    b.type("Laptop");
    b.click(kLinkCodeField);
    b.type(code);
    screen.screenshot(shots_folder() / "link-windows-3-code-typed.png");
    b.click(kActivationMain);

    // The words card on A and the confirming button on B; the words themselves are plain text
    // that a screen reader is not handed, so the screenshot shows them side by side.
    const bool worded = eventually(
        [&] { return shows_named(read_window(a.pid()), kCodesMatchLabel) && shows_named(read_window(b.pid()), kWordsMatchLabel); },
        60s);
    screen.screenshot(shots_folder() / "link-windows-4-words.png");
    ASSERT_TRUE(worded) << "both windows show the words; A shows:" << listing(a.pid()) << "\nB shows:" << listing(b.pid());

    // The words match: B confirms, then A.
    b.click(kWordsMatch);
    std::this_thread::sleep_for(500ms);
    a.click(kCodesMatch);
    ASSERT_TRUE(eventually([&] { return b.account().has_value(); }, 60s)) << "B joins the account; it shows:" << listing(b.pid());
    EXPECT_EQ(b.account()->user_id, a.account()->user_id);
    EXPECT_NE(b.account()->device_id, a.account()->device_id);
    // A's popup follows the link to its end and lists both devices.
    const bool a_listed = eventually([&] { return active_devices(a) == 2 && !shows_named(read_window(a.pid()), kCodeBox); }, 60s);
    screen.screenshot(shots_folder() / "link-windows-5-issuer-done.png");
    ASSERT_TRUE(a_listed) << "A lists " << active_devices(a) << " active devices; it shows:" << listing(a.pid());
    EXPECT_TRUE(shows_named(read_window(a.pid()), kDevicesVerified));

    // B's own popup shows the same two devices.
    // The activation screen gives way to the chats.
    ASSERT_TRUE(eventually([&] { return !shows_named(read_window(b.pid()), kWordsMatchLabel); }, 20s)) << listing(b.pid());
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(open_devices_popup(b));
    const bool b_listed = eventually(
        [&] { return active_devices(b) == 2 && shows_named(read_window(b.pid()), kDevicesVerified); }, 30s);
    screen.screenshot(shots_folder() / "link-windows-6-linked.png");
    ASSERT_TRUE(b_listed) << "B lists " << active_devices(b) << " active devices; it shows:" << listing(b.pid());

    // A deactivates B from its popup, B's row being the only one that offers it; the list then
    // has B deactivated, A alone active, and nothing left to deactivate.
    ASSERT_TRUE(shows_named(read_window(a.pid()), kDeactivate)) << listing(a.pid());
    a.click(kDeactivateSecond);
    // Asked first, naming the device; nothing goes until the person confirms.
    ASSERT_TRUE(eventually([&] { return shows_named(read_window(a.pid()), "Деактивировать «Laptop»?"); }, 10s))
        << listing(a.pid());
    EXPECT_EQ(active_devices(a), 2);
    screen.screenshot(shots_folder() / "link-windows-7-ask.png");
    a.click(kDeactivateConfirm);
    const bool deactivated = eventually(
        [&] {
            return state_of(a, "Laptop") == quoralin::records::AccountDeviceState::revoked && active_devices(a) == 1 &&
                   !shows_named(read_window(a.pid()), kDeactivate);
        },
        60s);
    screen.screenshot(shots_folder() / "link-windows-8-deactivated.png");
    ASSERT_TRUE(deactivated) << "A lists " << active_devices(a) << " active devices; it shows:" << listing(a.pid());

    a.stop();
    b.stop();
    server.stop();
}

// A program started from a terminal of its own (a pseudo-terminal as its controlling terminal,
// where the agent asks) with pipes for its standard input and output.
struct TerminalRun {
    Child io;  // the program's stdin and stdout
    int terminal = -1;
    std::string screen;

    ~TerminalRun() {
        if (terminal >= 0) close(terminal);
    }
    // What the terminal showed until `text` appeared (or the bound passed).
    bool shows_named(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (screen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{terminal, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            const ssize_t n = read(terminal, chunk, sizeof chunk);
            if (n <= 0) return false;
            screen.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // As a person types a password: once the prompt has turned echo off, since a line typed
    // before that is flushed away with the terminal's old settings.
    void type_secret(const std::string& line) {
        const bool hidden = eventually(
            [&] {
                termios settings{};
                return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
            },
            60s);
        ASSERT_TRUE(hidden) << "the prompt never turned echo off";
        const std::string data = line + "\n";
        ASSERT_EQ(write(terminal, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The program's exit status, or -1 when it did not end within the bound (it is then
    // stopped with the rest).
    int exit_status() {
        int status = 0;
        const bool ended = eventually([&] { return waitpid(io.pid, &status, WNOHANG) == io.pid; }, 60s);
        if (!ended) return -1;
        io.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// In a session of its own; with a terminal when `with_terminal`, else with none at all.
std::unique_ptr<TerminalRun> run_in_terminal(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                                             bool with_terminal) {
    auto run = std::make_unique<TerminalRun>();
    std::string slave;
    if (with_terminal) {
        run->terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (run->terminal < 0 || grantpt(run->terminal) != 0 || unlockpt(run->terminal) != 0) return nullptr;
        slave = ptsname(run->terminal);
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The first terminal a session leader opens becomes its controlling terminal.
    if (with_terminal) posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    auto copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&run->io.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    run->io.to = in[1];
    run->io.from = out[0];
    if (rc != 0) return nullptr;
    return run;
}

// A person without a desktop session is asked in the terminal they started the client from.
// scripts/with-polkit --agent, as scripts/run-local starts each client, registers polkit's
// terminal agent for that client before letting it run, so the client's first question already
// reaches the person; what the person types decides. The asker is the consent probe running
// as an ordinary user (polkit never asks root); that user has no password, so what the person
// types is refused, as a mistyped password is.
TEST(Linking, TheTerminalAgentAsksThePersonForTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "the probe drops to an ordinary user, which needs root";
    ASSERT_TRUE(authority_answers()) << "no polkit authority on the system bus: run under scripts/with-polkit";
    const std::string prompt = "Подтвердите добавление доверенного устройства";
    auto run = run_in_terminal({kWithPolkit, "--agent", QUORALIN_CONSENT_PROBE, prompt},
                               {"QUORALIN_POLKIT_AGENT=tty", "LANG=C.UTF-8"}, true);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->io.line(), "ready");
    run->io.say("go");
    ASSERT_TRUE(run->shows_named("Password:")) << "the terminal showed:\n" << run->screen;
    EXPECT_NE(run->screen.find(std::string(quoralin::platform::consent_action_for(prompt))), std::string::npos)
        << run->screen;
    EXPECT_NE(run->screen.find("nobody"), std::string::npos) << "asks for the probe's user:\n" << run->screen;
    run->type_secret("not-the-password");
    EXPECT_TRUE(run->shows_named("AUTHENTICATION FAILED")) << run->screen;
    EXPECT_EQ(run->io.line(), quoralin::platform::kConsentRefusedText) << "the terminal showed:\n" << run->screen;
    EXPECT_EQ(run->exit_status(), 0);
}

// With no terminal to ask in, the wrapper says so and the client's gate answers unavailable,
// the text the window shows.
TEST(Linking, WithoutATerminalTheAgentSaysItCannotAsk) {
    if (geteuid() != 0) GTEST_SKIP() << "the probe drops to an ordinary user, which needs root";
    ASSERT_TRUE(authority_answers()) << "no polkit authority on the system bus: run under scripts/with-polkit";
    auto run = run_in_terminal({kWithPolkit, "--agent", QUORALIN_CONSENT_PROBE, "Подтвердите деактивацию доверенного устройства"},
                               {"QUORALIN_POLKIT_AGENT=tty"}, false);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->io.line(), "ready");
    run->io.say("go");
    EXPECT_EQ(run->io.line(), quoralin::platform::kConsentUnavailableText);
    EXPECT_EQ(run->exit_status(), 0);
}

}  // namespace
