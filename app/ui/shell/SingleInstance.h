#pragma once
// One application per data directory: an exclusive lock on <dataDir>/app/instance.lock, held for the life
// of the process that took it (the interactive application, and the scenario runner, which refuses with
// its own exit code), and an activation channel on which a second launch asks the running one to show its
// window. The channel is a local socket in a private folder, named after the data directory.
#include "app/kit/support/Clock.h"
#include "app/kit/support/Environment.h"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLocalServer;

namespace morvaglint::app::ui {

// Owns the locked descriptor; the lock goes with it (or with the process).
class InstanceLock {
public:
    // How long a relaunched instance waits for the one it replaces to let go.
    static constexpr std::chrono::seconds relaunchWait{15};
    static constexpr std::chrono::milliseconds retryEvery{100};

    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static std::filesystem::path path(const std::filesystem::path& dataDir);
    // The lock now, or nothing when another process holds it. Creates <dataDir>/app (0700) when missing.
    // Throws FileIOError when the lock file cannot be made or opened.
    static std::optional<InstanceLock> tryTake(const std::filesystem::path& dataDir);
    // Tries again every retryEvery until `limit` has passed on `clock`.
    static std::optional<InstanceLock> waitFor(const std::filesystem::path& dataDir, std::chrono::milliseconds limit,
                                               const Clock& clock, const Sleep& sleep);

    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// The activation channel's socket: <runtime>/morvaglint/instance-<16 hex of the data directory's SHA-256>,
// where <runtime> is $XDG_RUNTIME_DIR when absolute, else /tmp with the folder "morvaglint-<uid>".
std::filesystem::path activationSocket(const std::filesystem::path& dataDir, const Environment& env);

// Listens on the activation socket and tells of every request. Main thread.
class ActivationServer : public QObject {
    Q_OBJECT
public:
    // Call only while holding the data directory's InstanceLock: a socket left there is a dead instance's
    // and is replaced. The socket's folder is made private (0700) or, when it is not ours, refused.
    ActivationServer(const std::filesystem::path& socket, QObject* parent = nullptr);
    bool listening() const;
    // Why it does not listen.
    const std::string& problem() const { return problem_; }

Q_SIGNALS:
    void activationRequested();

private:
    void accept();

    QLocalServer* server_;
    std::string problem_;
};

// Asks the instance listening at `socket` to show its window; true once it has answered. Tries until
// `limit`, since the other instance may hold the lock without listening yet.
bool requestActivation(const std::filesystem::path& socket, std::chrono::milliseconds limit);

} // namespace morvaglint::app::ui
