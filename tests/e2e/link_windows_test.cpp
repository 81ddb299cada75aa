// Two real clients linked as a person links them: the trusted device opens its devices popup
// and makes a code, the person reads it off that window and types it into the new device's
// window, compares the eight words on both and confirms on both. Each confirmation goes
// through the real polkitd, answered yes by an agent as the desktop's would. What the windows
// show is read as a screen reader reads it and kept as screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quoralin/multi_device/trust_store.hpp>

#include "quoralin/polkit_testing/polkit_session.hpp"
#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::PolkitSession;
using quoralin::testing::run_program;
using quoralin::testing::TempFolder;
using quoralin::testing::TestAgent;
using namespace std::chrono_literals;

// The chats window at its start size.
constexpr Spot kRailSettings{38, 264};
constexpr Spot kSettingsDevices{897, 355};
constexpr Spot kOpenDevices{915, 180};
// The devices popup over it, with one device listed.
constexpr Spot kLinkName{434, 344};
constexpr Spot kCreateCode{887, 344};
// With a code and the words shown.
constexpr Spot kCodesMatch{321, 580};
// The new device's activation screen.
constexpr Spot kExistingAccount{590, 390};
constexpr Spot kLinkCodeField{589, 367};
constexpr Spot kActivationMain{589, 433};
// Once the words show, the main button sits under them.
constexpr Spot kWordsMatch{589, 484};

const std::string kDevicesVerified = "Цепочка доверия подтверждена ✓";
const std::string kCodeBox = "Одноразовый код подключения";
const std::string kCodesMatchLabel = "Коды совпадают";
const std::string kWordsMatchLabel = "Слова совпадают — подключить";

struct Element {
    std::string name, text;
};

// What a screen reader finds in the process's window, in document order.
std::vector<Element> read_window(pid_t pid) {
    auto ran = run_program({"/usr/bin/python3", QUORALIN_ACCESSIBLE_READER, std::to_string(pid)});
    std::vector<Element> out;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        out.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return out;
}

// For failure messages: what the window showed.
std::string listing(pid_t pid) {
    std::string out;
    for (const auto& e : read_window(pid)) out += "\n  " + e.name + (e.text.empty() ? "" : " | " + e.text);
    return out;
}

bool shows(const std::vector<Element>& window, const std::string& name) {
    return std::any_of(window.begin(), window.end(), [&](const Element& e) { return e.name == name; });
}

// Settings, its devices page, the devices popup; each click waits until its target is on screen.
void open_devices_popup(Client& c) {
    c.click(kRailSettings);
    ASSERT_TRUE(eventually([&] { return shows(read_window(c.pid()), "Устройства"); }, 20s)) << listing(c.pid());
    std::this_thread::sleep_for(300ms);  // the panel slides in
    c.click(kSettingsDevices);
    ASSERT_TRUE(eventually([&] { return shows(read_window(c.pid()), "Открыть устройства"); }, 20s)) << listing(c.pid());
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

TEST(Linking, TwoWindowsLinkThroughTheDevicesPopup) {
    if (const auto why = PolkitSession::missing(); !why.empty()) GTEST_SKIP() << why;
    PolkitSession polkit;
    ASSERT_TRUE(polkit.start_bus());
    ASSERT_TRUE(polkit.start_polkitd());

    TempFolder root("quoralin-link-e2e");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start());
    Desktop screen;
    const Client::Environment env{{"DBUS_SYSTEM_BUS_ADDRESS", polkit.address()},
                                  {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    Client a("Anna", root.path() / "a", server.ca(), 0, env);
    Client b("Laptop", root.path() / "b", server.ca(), 1200, env);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Each user says yes to the system's question on their own device.
    TestAgent agent_a(polkit.address(), a.pid(), TestAgent::Answer::allow);
    TestAgent agent_b(polkit.address(), b.pid(), TestAgent::Answer::allow);
    ASSERT_TRUE(agent_a.registered() && agent_b.registered());

    a.activate(server.invite());
    ASSERT_TRUE(eventually([&] { return a.account().has_value(); }, 30s)) << "A activates";
    ASSERT_TRUE(eventually([&] { return !a.metadata("verified_roster_snapshot").empty(); }, 30s))
        << "A pins its trust";
    std::this_thread::sleep_for(1500ms);

    // A: settings, devices, the devices popup; it refreshes the list on opening.
    ASSERT_NO_FATAL_FAILURE(open_devices_popup(a));
    const bool verified = eventually([&] { return shows(read_window(a.pid()), kDevicesVerified); }, 30s);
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
        [&] { return shows(read_window(a.pid()), kCodesMatchLabel) && shows(read_window(b.pid()), kWordsMatchLabel); },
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
    const bool a_listed = eventually([&] { return active_devices(a) == 2 && !shows(read_window(a.pid()), kCodeBox); }, 60s);
    screen.screenshot(shots_folder() / "link-windows-5-issuer-done.png");
    ASSERT_TRUE(a_listed) << "A lists " << active_devices(a) << " active devices; it shows:" << listing(a.pid());
    EXPECT_TRUE(shows(read_window(a.pid()), kDevicesVerified));

    // B's own popup shows the same two devices.
    // The activation screen gives way to the chats.
    ASSERT_TRUE(eventually([&] { return !shows(read_window(b.pid()), kWordsMatchLabel); }, 20s)) << listing(b.pid());
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(open_devices_popup(b));
    const bool b_listed = eventually(
        [&] { return active_devices(b) == 2 && shows(read_window(b.pid()), kDevicesVerified); }, 30s);
    screen.screenshot(shots_folder() / "link-windows-6-linked.png");
    ASSERT_TRUE(b_listed) << "B lists " << active_devices(b) << " active devices; it shows:" << listing(b.pid());

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace
