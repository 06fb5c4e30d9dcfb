/*
 * Keeps one running instance per data directory and lets a later launch wake it. tryTake opens the
 * lock file and takes a non-blocking exclusive flock, and waitFor repeats that on an injected
 * clock and sleep. The holder of the lock then builds an ActivationServer on the path from
 * activationSocket; the server answers each "show" line with "shown" and emits
 * activationRequested. A launch that found the lock taken calls requestActivation on the same path
 * and retries until its deadline, because the holder may not be listening yet. InstanceLock owns
 * the locked descriptor and closes it on destruction or move-assignment.
 */
#include "app/ui/shell/SingleInstance.h"

#include "app/kit/support/FileIO.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvaglint::app::ui {

namespace {

constexpr QByteArrayView showRequest = "show\n";
constexpr QByteArrayView shownReply = "shown\n";
// A request is one short line; a peer sending more is not one of ours.
constexpr qint64 longestRequest = 64;

// errno is read first, before the string building below can change it, and both the code and
// strerror's text go into the error.
FileIOError systemError(const std::string& operation, const std::filesystem::path& path) {
    int code = errno;
    return FileIOError(code, operation + " " + path.string() + ": " + std::strerror(code));
}

// Makes the missing folders of `path`, each 0700.
void makeFolders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    // Walks the path one component at a time, so an absolute path starts at the root; EEXIST on
    // any level is passed over and only other failures throw.
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("mkdir", partial);
    }
}

// A folder only this user can enter, made when missing; one that is a link, someone else's or open to
// others is refused rather than trusted.
void makePrivateFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("mkdir", path);
    struct stat info {};
    // mkdir cannot tell whether an existing entry is fit, so lstat checks it; lstat does not
    // follow links, so a link at the name fails the S_ISDIR test.
    if (::lstat(path.c_str(), &info) != 0) throw systemError("lstat", path);
    // Any group or other permission bit refuses the folder: 0700 passes, 0750 does not.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        throw FileIOError(EPERM, "folder " + path.string() + " is not private to this user");
}

} // namespace

std::filesystem::path InstanceLock::path(const std::filesystem::path& dataDir) {
    return dataDir / "app" / "instance.lock";
}

std::optional<InstanceLock> InstanceLock::tryTake(const std::filesystem::path& dataDir) {
    const auto file = path(dataDir);
    makeFolders(file.parent_path());
    // Whatever else stands at the name (a FIFO, a link) is no lock of ours and gives way to one.
    int fd = FileIO::appendOwnFile(file, {.mode = 0600, .replaceOther = true}).release();
    // flock belongs to the open file, so a second open in this same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because close may overwrite it. Only EWOULDBLOCK means another holder;
        // every other failure is rethrown, with the saved code put back for systemError.
        int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return std::nullopt;
        errno = code;
        throw systemError("flock", file);
    }
    return InstanceLock(fd);
}

std::optional<InstanceLock> InstanceLock::waitFor(const std::filesystem::path& dataDir, std::chrono::milliseconds limit,
                                                  const Clock& clock, const Sleep& sleep) {
    // The deadline is fixed once from the injected clock. After each sleep one more try is made
    // before the deadline is checked, so with limit 0 exactly one try is made.
    const SteadyTime end = clock.uptime() + limit;
    while (true) {
        if (auto lock = tryTake(dataDir)) return lock;
        if (clock.uptime() >= end) return std::nullopt;
        sleep(retryEvery);
    }
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    // A self-move is skipped. Otherwise the lock held here is released by closing its descriptor
    // before the other's is taken, and the other is left at -1 so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path activationSocket(const std::filesystem::path& dataDir, const Environment& env) {
    std::filesystem::path folder;
    // A relative XDG_RUNTIME_DIR is ignored. The /tmp fallback carries the uid, so users do not
    // share one folder.
    if (auto runtime = env.find("XDG_RUNTIME_DIR"); runtime != env.end() && runtime->second.starts_with('/'))
        folder = std::filesystem::path(runtime->second) / "morvaglint";
    else
        folder = "/tmp/morvaglint-" + std::to_string(::getuid());
    // One folder, however it is spelt: links resolved, no trailing separator.
    std::error_code ec;
    // weakly_canonical resolves links for the part that exists; on error the purely lexical form
    // is used instead.
    std::filesystem::path normal = std::filesystem::weakly_canonical(dataDir, ec);
    if (ec) normal = dataDir.lexically_normal();
    // A trailing separator leaves an empty filename. Dropping it makes "/data/" and "/data" hash
    // alike, while the root itself is kept.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    const std::string key = normal.string();
    QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256);
    // Only the first 16 hex digits, 64 bits of the digest, name the socket, so the path depends
    // only on the normalised data directory and the runtime folder.
    return folder / ("instance-" + digest.toHex().left(16).toStdString());
}

ActivationServer::ActivationServer(const std::filesystem::path& socket, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    try {
        // On failure the server is left not listening with problem_ set, and callers learn of it
        // through listening().
        makePrivateFolder(socket.parent_path());
    } catch (const FileIOError& error) {
        problem_ = error.description();
        return;
    }
    const QString name = QString::fromStdString(socket.string());
    // Deletes a socket file left by a dead instance, which would otherwise make listen fail; this
    // is why the constructor needs the lock held.
    QLocalServer::removeServer(name);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        problem_ = "listen " + socket.string() + ": " + server_->errorString().toStdString();
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &ActivationServer::accept);
}

bool ActivationServer::listening() const { return server_->isListening(); }

void ActivationServer::accept() {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            // A partial line waits for more data, but a peer that has sent more than
            // longestRequest bytes without a newline is cut off.
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > longestRequest) peer->abort();
                return;
            }
            // Reads at most 65 bytes, and anything but exactly "show\n" aborts the peer.
            QByteArray line = peer->readLine(longestRequest + 1);
            if (line != showRequest) {
                peer->abort();
                return;
            }
            // The reply is flushed before the signal, so it is on its way whatever the connected
            // slots do.
            peer->write(shownReply.data(), shownReply.size());
            peer->flush();
            Q_EMIT activationRequested();
        });
    }
}

bool requestActivation(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    const QString name = QString::fromStdString(socket.string());
    while (true) {
        QLocalSocket peer;
        peer.connectToServer(name);
        // Each wait gets the time left, clamped to at least 1 ms, so it is never -1, which Qt
        // takes as no timeout.
        if (peer.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
            peer.write(showRequest.data(), showRequest.size());
            peer.flush();
            QByteArray reply;
            // Collects until a newline, more than longestRequest bytes or a timeout; anything
            // other than exactly "shown\n" counts as a failed try, and the loop reconnects.
            while (!reply.endsWith('\n') && reply.size() <= longestRequest &&
                   peer.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))
                reply += peer.readAll();
            if (reply == shownReply) return true;
        }
        // Checked only after an attempt, so at least one connection is tried even when limit is 0.
        if (deadline.hasExpired()) return false;
        QThread::msleep(InstanceLock::retryEvery.count());
    }
}

} // namespace morvaglint::app::ui
