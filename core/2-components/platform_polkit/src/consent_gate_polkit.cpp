/*
 * Asks polkit to authorise one action for this process and turns the reply into a Status. confirm
 * takes the system bus, names the process by pid, start time and uid, picks the action from the
 * prompt and blocks in a single CheckAuthorization call until the answer comes. An empty Status
 * means yes; other outcomes become the unavailable, refused or check-failed text.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gio/gio.h>

#include "quoralin/platform_polkit/polkit_consent_gate.hpp"

namespace quoralin::platform::inline platform_polkit {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
// Without this flag polkit does not ask the user and just reports that a challenge would be
// needed.
constexpr guint32 kAllowUserInteraction = 1;

// Field 22 of /proc/self/stat: polkit names a process by pid and start time, so a pid the
// kernel hands out again never inherits an answer.
std::optional<guint64> own_start_time() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in field 2 may itself hold spaces and parentheses, as in "7 (a) b) S 1", so
    // the last ')' is the one that ends it.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    // Past ") " the next word is field 3, so twenty reads leave field 22 in `field`.
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// Needs a non-null error. Remote errors are judged by their D-Bus name, while a local GIO failure,
// such as a closed connection, counts as no authority.
bool means_no_authority(const GError* error) {
    if (!g_dbus_error_is_remote_error(error)) return error->domain == G_IO_ERROR;
    g_autofree gchar* name = g_dbus_error_get_remote_error(error);
    const std::string_view n = name ? name : "";
    return n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           n == "org.freedesktop.DBus.Error.NoServer" || n == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound";
}

std::string plain_message(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "unknown error";
}

class PolkitConsentGate final : public UserConsentGate {
public:
    Status confirm(std::string_view prompt) override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return fail(std::string(kConsentUnavailableText));
        }
        const auto start_time = own_start_time();
        if (!start_time) {
            g_object_unref(bus);
            return fail(std::string(kConsentCheckFailedPrefix) + "cannot read the process start time");
        }
        // g_variant_new consumes both builders when the call is put together, so neither is
        // cleared afterwards.
        GVariantBuilder subject_details;
        g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subject_details, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(getpid())));
        g_variant_builder_add(&subject_details, "{sv}", "start-time", g_variant_new_uint64(*start_time));
        g_variant_builder_add(&subject_details, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(getuid())));
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        const std::string action(consent_action_for(prompt));
        // The dialog may stay open as long as the user likes: no time limit on the answer.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kAuthorityName, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
            g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject_details, action.c_str(), &details,
                          kAllowUserInteraction, ""),
            G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            // Must come before plain_message, which strips the remote error's name from the
            // message; after that the error no longer counts as remote and its name is lost.
            const bool no_authority = means_no_authority(error);
            std::string message = plain_message(error);
            g_clear_error(&error);
            if (no_authority) return fail(std::string(kConsentUnavailableText));
            return fail(std::string(kConsentCheckFailedPrefix) + message);
        }
        gboolean authorized = FALSE, challenge = FALSE;
        GVariant* result_details = nullptr;
        g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &result_details);
        // The "@" in the format hands over a reference of its own, which has to be dropped apart
        // from the reply's.
        g_variant_unref(result_details);
        g_variant_unref(reply);
        if (authorized) return {};
        // A challenge left standing means no agent was there to ask the user.
        if (challenge) return fail(std::string(kConsentUnavailableText));
        return fail(std::string(kConsentRefusedText));
    }
};

}  // namespace

std::unique_ptr<UserConsentGate> make_polkit_consent_gate() { return std::make_unique<PolkitConsentGate>(); }

}  // namespace quoralin::platform::inline platform_polkit
