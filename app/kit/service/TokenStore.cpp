/*
 * Keeps the device token between runs, either in a plain file or in the desktop keyring through
 * libsecret. FileTokenStore reads back a trimmed UTF-8 file and writes it atomically with mode
 * 0600. KeychainTokenStore turns the server URL into an account name and works through a
 * SecretBackend. For the default server's bare host it also reads an item under a ":8443" account,
 * copies it to the current account and erases the old one. SecretServiceBackend shares one
 * GCancellable across its calls, so cancel() from another thread ends the call in flight and makes
 * every later call throw KeychainError::abandoned.
 */
#include "app/kit/service/TokenStore.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Json.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cctype>

namespace morvaglint::app {

namespace {

// The secret store is the desktop's keyring (Secret Service): its failures are told in that word.
std::string keychainText(int32_t status, const std::optional<std::string>& message) {
    // The message wins when present; without one the status number is shown, e.g. status -128
    // gives "Keyring: status -128".
    return "Keyring: " + (message ? *message : "status " + std::to_string(status));
}

// Items of our own schema; "xdg:schema" is matched too, so other applications' items never answer.
const SecretSchema* tokenSchema() {
    // Built once on first use; the attribute slots after index 1 stay zeroed by s{}, which ends
    // libsecret's attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.morvaglint.device-token";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

const char* const abandonedText = "the call to the keyring was abandoned";

// A cancellation becomes KeychainError::abandoned with a fixed text, so callers can test the
// status alone; any other GError keeps its own code and message. The GError is freed before the
// throw, after its text has been copied into the exception.
[[noreturn]] void throwGError(GError* error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    KeychainError failure(cancelled ? KeychainError::abandoned : error->code,
                          cancelled ? std::string(abandonedText)
                                    : std::string(error->message ? error->message : "unknown error"));
    g_error_free(error);
    throw failure;
}

// libsecret fails a call on a cancelled GCancellable too, but only after connecting to the bus.
void checkNotAbandoned(GCancellable* cancellable) {
    // Checked before each call, so an abandoned store fails without reaching the bus.
    if (g_cancellable_is_cancelled(cancellable)) throw KeychainError(KeychainError::abandoned, abandonedText);
}

} // namespace

KeychainError::KeychainError(int32_t status, std::optional<std::string> message)
    : std::runtime_error(keychainText(status, message)), status(status) {}

std::optional<std::string> FileTokenStore::load() {
    auto text = FileIO::readOwnFileOrLog(url_, readLimit, "token");
    // An unreadable file, or one whose bytes lossyUTF8 would change, counts as no token. The trim
    // below turns "abc\n" into "abc"; an all-blank file yields an empty string, not nothing.
    if (!text || lossyUTF8(*text) != *text) return std::nullopt;
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t start = 0, end = text->size();
    while (start < end && blank((*text)[start])) ++start;
    while (end > start && blank((*text)[end - 1])) --end;
    return text->substr(start, end - start);
}

void FileTokenStore::save(const std::string& token) { FileIO::atomicWrite(token, url_, 0600); }

// The unlink result is ignored, so clearing a missing file is no error.
void FileTokenStore::clear() { ::unlink(url_.c_str()); }

SecretServiceBackend::SecretServiceBackend() : cancellable_(g_cancellable_new()) {}

SecretServiceBackend::~SecretServiceBackend() { g_object_unref(cancellable_); }

void SecretServiceBackend::cancel() { g_cancellable_cancel(cancellable_); }

std::optional<std::string> SecretServiceBackend::lookup(const std::string& service, const std::string& account) {
    checkNotAbandoned(cancellable_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(tokenSchema(), cancellable_, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) throwGError(error);
    // No error and no secret means no item matched.
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

void SecretServiceBackend::store(const std::string& service, const std::string& account, const std::string& label,
                                 const std::string& secret) {
    checkNotAbandoned(cancellable_);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), cancellable_, &error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
    if (error) throwGError(error);
    // A false return without a GError is still a failure.
    if (!stored) throw KeychainError(-1, "the secret service did not store the token");
}

void SecretServiceBackend::erase(const std::string& service, const std::string& account) {
    checkNotAbandoned(cancellable_);
    GError* error = nullptr;
    secret_password_clear_sync(tokenSchema(), cancellable_, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) throwGError(error);
}

KeychainTokenStore::KeychainTokenStore(std::string_view server, std::string service,
                                       std::shared_ptr<SecretBackend> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {
    if (auto url = URLComponents::parse(server)) {
        account_ = url->host;
        if (url->port) account_ += ":" + std::to_string(*url->port);
    } else {
        account_ = std::string(server);
    }
    // The legacy account applies only when the account equals the default's host exactly, i.e. the
    // server URL named no port.
    if (auto defaultURL = URLComponents::parse(AppConfig::defaultServer()); defaultURL && account_ == defaultURL->host)
        legacyAccount_ = defaultURL->host + ":8443";
}

std::optional<std::string> KeychainTokenStore::read(const std::string& account) {
    try {
        // Every KeychainError, abandoned included, becomes nothing here, so load() never throws.
        return backend_->lookup(service_, account);
    } catch (const KeychainError&) {
        return std::nullopt;
    }
}

std::optional<std::string> KeychainTokenStore::load() {
    if (auto token = read(account_)) return token;
    if (!legacyAccount_) return std::nullopt;
    auto legacy = read(*legacyAccount_);
    if (!legacy) return std::nullopt;
    try {
        // The old item is erased only after save() has stored and read back the token under the
        // new account.
        save(*legacy);
        backend_->erase(service_, *legacyAccount_);
    } catch (const KeychainError&) {
        // The legacy item stays and is tried again next time; its token serves meanwhile.
    }
    // The legacy token is returned even when moving it failed.
    return legacy;
}

void KeychainTokenStore::save(const std::string& token) {
    backend_->store(service_, account_, "Morvaglint device token (" + account_ + ")", token);
    // Read back this account only: going through load() again could migrate the legacy item in a loop.
    std::optional<std::string> back;
    try {
        // A lookup error other than abandoned leaves back empty, which then fails as
        // readBackMismatch below.
        back = backend_->lookup(service_, account_);
    } catch (const KeychainError& error) {
        if (error.status == KeychainError::abandoned) throw; // not kept as far as anyone can tell
    }
    if (back != token) throw KeychainError(KeychainError::readBackMismatch, "the token did not read back");
}

void KeychainTokenStore::clear() {
    // Both erasures swallow failures, and the second runs even when the first failed, so clear()
    // never throws.
    try {
        backend_->erase(service_, account_);
    } catch (const KeychainError&) {
    }
    if (!legacyAccount_) return;
    try {
        backend_->erase(service_, *legacyAccount_);
    } catch (const KeychainError&) {
    }
}

std::unique_ptr<TokenStore> makeTokenStore(const AppConfig& config, const Environment& env) {
    // A relative path is resolved against the home directory by FileIO::absolutePath.
    if (auto it = env.find("MORVAGLINT_TOKEN_FILE"); it != env.end() && !it->second.empty())
        return std::make_unique<FileTokenStore>(FileIO::absolutePath(it->second, homeDirectory(env)));
    return std::make_unique<KeychainTokenStore>(config.serverURL, std::string(KeychainTokenStore::deviceTokenService));
}

} // namespace morvaglint::app
