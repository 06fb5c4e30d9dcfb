#pragma once
// Where the device token lives between runs: the Secret Service, a file, or memory.
#include "app/kit/support/Config.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct _GCancellable; // GLib's GCancellable

namespace morvaglint::app {

class KeychainError : public std::runtime_error {
public:
    static constexpr int32_t itemNotFound = -25300;
    static constexpr int32_t readBackMismatch = -36;
    // The store was abandoned (the application quits): the call was cut short or never made.
    static constexpr int32_t abandoned = -128;

    explicit KeychainError(int32_t status, std::optional<std::string> message = std::nullopt);
    std::string description() const { return what(); }
    int32_t status;
};

// Thread: the caller's; stores take no lock (the controller uses them from the main thread), except
// abandon(), which any thread may call while another is in a call.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The stored token; nothing when none is stored or it cannot be read.
    virtual std::optional<std::string> load() = 0;
    // Throws (KeychainError, FileIOError) when the token cannot be kept.
    virtual void save(const std::string& token) = 0;
    virtual void clear() = 0;
    // For the quit, which must not wait for a store that waits for the user: the call in flight gives up and
    // every later one fails at once (a save throws KeychainError::abandoned). There is no way back. Stores
    // that never wait ignore it.
    virtual void abandon() {}
};

class MemoryTokenStore : public TokenStore {
public:
    explicit MemoryTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
    std::optional<std::string> load() override { return token_; }
    void save(const std::string& token) override { token_ = token; }
    void clear() override { token_.reset(); }

private:
    std::optional<std::string> token_;
};

// The token alone in a file of mode 0600 (never readable by others, not even while being written).
class FileTokenStore : public TokenStore {
public:
    // A token is a short line; a larger file is not one of ours.
    static constexpr size_t readLimit = 64 * 1024;

    explicit FileTokenStore(std::filesystem::path url) : url_(std::move(url)) {}
    std::optional<std::string> load() override;
    void save(const std::string& token) override;
    void clear() override;
    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
};

// A secret store addressed by (service, account). Thread: the caller's; cancel() from any thread.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // Nothing when absent; throws KeychainError when the store cannot be asked.
    virtual std::optional<std::string> lookup(const std::string& service, const std::string& account) = 0;
    // Creates or replaces the item; throws KeychainError.
    virtual void store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;
    // Throws KeychainError; a missing item is no error.
    virtual void erase(const std::string& service, const std::string& account) = 0;
    // Cuts the call in flight short and fails every later one at once, each with KeychainError::abandoned.
    virtual void cancel() = 0;
};

// The Secret Service over D-Bus (libsecret): items of schema "app.morvaglint.device-token" with the
// attributes "service" and "account", kept in the default collection.
// A cancelled call gives up at once; while the service asks the user to unlock the keyring, libsecret asks it
// to dismiss the prompt and returns once the service answers.
class SecretServiceBackend : public SecretBackend {
public:
    SecretServiceBackend();
    ~SecretServiceBackend() override;
    SecretServiceBackend(const SecretServiceBackend&) = delete;
    SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

    std::optional<std::string> lookup(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    void erase(const std::string& service, const std::string& account) override;
    void cancel() override;

private:
    // Shared by every call; cancelling it is thread-safe.
    _GCancellable* const cancellable_;
};

// One token per service host and port. Never falls back to plain text: without a reachable Secret
// Service, load gives nothing and save fails.
class KeychainTokenStore : public TokenStore {
public:
    static constexpr std::string_view deviceTokenService = "app.morvaglint.device-token";

    KeychainTokenStore(std::string_view server, std::string service,
                       std::shared_ptr<SecretBackend> backend = std::make_shared<SecretServiceBackend>());
    std::optional<std::string> load() override;
    void save(const std::string& token) override;
    void clear() override;
    void abandon() override { backend_->cancel(); }

    const std::string& service() const { return service_; }
    // Host (the whole URL text when it has none), then ":" and the port when the URL names one.
    const std::string& account() const { return account_; }
    // The default service's host with ":8443", consulted only by a store of the default's bare host.
    const std::optional<std::string>& legacyAccount() const { return legacyAccount_; }

private:
    std::optional<std::string> read(const std::string& account);

    std::string service_;
    std::string account_;
    std::optional<std::string> legacyAccount_;
    std::shared_ptr<SecretBackend> backend_;
};

// MORVAGLINT_TOKEN_FILE (non-empty, "~" expanded) selects the file store; otherwise the Secret Service.
std::unique_ptr<TokenStore> makeTokenStore(const AppConfig& config, const Environment& env);

} // namespace morvaglint::app
