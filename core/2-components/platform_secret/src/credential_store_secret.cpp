// Secret Service back-end. Items carry the attributes service and account, and a scope when
// the store was made for one data folder: two clients with their own folders on one desktop
// keyring keep their own sessions. A search that may unlock tells an empty result (absent)
// from a locked item or an unreachable service.
#include "quoralin/platform_secret/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace quoralin::platform::inline platform_secret {

namespace {

// Keeps text credentials in the desktop keyring behind the read, write and remove hooks of
// CredentialStore. Each hook builds an attribute table from service, account and, when set, scope,
// and passes it with the one schema to a blocking libsecret call, so the values an item was stored
// under are the ones that find it again. Failures come back as a CredentialError, with GLib errors
// translated and freed on the way. The store object adds only the scope as state of its own.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.quoralin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Owns one reference to the lookup table for the length of a call. Copying is deleted because two
// owners would drop the same reference twice. An empty scope leaves the attribute out altogether
// instead of storing an empty one.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, std::string_view account, const std::string& scope)
        : table(scope.empty()
                    ? secret_attributes_build(schema(), "service", service.c_str(), "account",
                                              std::string(account).c_str(), nullptr)
                    : secret_attributes_build(schema(), "service", service.c_str(), "account",
                                              std::string(account).c_str(), "scope", scope.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Takes ownership of the error and frees it, so callers must not touch it afterwards, and must not
// pass null because the domain is read at once. A libsecret error other than "locked" stays
// failed; D-Bus and I/O errors count as unavailable.
CredentialError from_gerror(GError* error, std::string_view doing) {
    CredentialFault fault = CredentialFault::failed;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        fault = CredentialFault::locked;
    else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        fault = CredentialFault::unavailable;
    std::string message = std::string(doing) + ": " + (error->message ? error->message : "unknown error");
    g_error_free(error);
    return CredentialError{fault, std::move(message)};
}

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore(std::string service, std::string scope)
        : CredentialStore(std::move(service)), scope_(std::move(scope)) {}

protected:
    CredentialResult<std::string> do_read(std::string_view account) const override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) {
            auto e = from_gerror(error, "connect to the Secret Service");
            // Whatever the error's domain, a failed connection is reported as unavailable, so a
            // caller never takes it for a missing credential.
            e.fault = CredentialFault::unavailable;
            return tl::unexpected(e);
        }
        // The local variable service hides the base class accessor, hence the explicit this.
        Attributes attributes(this->service(), account, scope_);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                          SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, schema(), attributes.table, flags, nullptr, &error);
        // Released before the checks below, so that every return path has already dropped it.
        g_object_unref(service);
        // The error is tested before the list because a failed search also yields no items, and
        // would otherwise read as absent.
        if (error) return tl::unexpected(from_gerror(error, "search the Secret Service"));
        if (!items) return tl::unexpected(CredentialError{CredentialFault::absent, "no such credential"});

        // Several matches (written by other tools) resolve to the newest one.
        SecretItem* newest = nullptr;
        for (GList* at = items; at; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            // The strict comparison keeps the earlier item on a tie: modification times 100, 300,
            // 300 select the second. The pointer is borrowed from the list, which therefore has to
            // outlive its use.
            if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
        }
        // The answer stays "locked" unless the chosen item is both unlocked and has its secret
        // loaded; an older match is not tried instead.
        CredentialResult<std::string> result =
            tl::unexpected(CredentialError{CredentialFault::locked, "credential is locked"});
        if (!secret_item_get_locked(newest)) {
            if (SecretValue* value = secret_item_get_secret(newest)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                // The bytes belong to value, so they are copied before it is released.
                result = std::string(bytes, length);
                secret_value_unref(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        return result;
    }

    CredentialResult<void> do_write(std::string_view account, std::string_view text) override {
        GError* error = nullptr;
        Attributes attributes(service(), account, scope_);
        // Only the name a keyring viewer shows, not part of the lookup: account "default-session"
        // under service "Demo" becomes "default-session.Demo".
        const std::string label = std::string(account) + "." + service();
        const std::string secret(text);
        // An item already stored with the same attributes is updated, not duplicated.
        const gboolean ok = secret_password_storev_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), secret.c_str(), nullptr, &error);
        if (!ok) {
            if (!error) return tl::unexpected(CredentialError{CredentialFault::failed, "credential write refused"});
            return tl::unexpected(from_gerror(error, "write to the Secret Service"));
        }
        return {};
    }

    CredentialResult<void> do_remove(std::string_view account) override {
        GError* error = nullptr;
        Attributes attributes(service(), account, scope_);
        // The returned flag is ignored because it is also false when nothing matched; only a set
        // error is a failure, so removing an absent credential succeeds.
        secret_password_clearv_sync(schema(), attributes.table, nullptr, &error);
        if (error) return tl::unexpected(from_gerror(error, "remove from the Secret Service"));
        return {};
    }

private:
    std::string scope_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service, std::string scope) {
    return std::make_unique<SecretServiceStore>(std::move(service), std::move(scope));
}

}  // namespace quoralin::platform::inline platform_secret
