/*
 * Builds the recorder's disk layer on POSIX calls that all go through FileOps, whose system()
 * instance calls the operating system directly. Descriptor-owning wrappers (Folder, FileHandle,
 * RegularFile) refuse anything but a regular file, checking both before and after the open. On
 * them rest atomic write-then-rename replacement, the append-only line journal and its tolerant
 * reader, the flock-based recording lock and the chunk store. A chunk is written to a uniquely
 * named temporary while a running SHA-256 follows it. It is then synced and renamed to its
 * sequence name without ever replacing an existing file.
 */
#include "recorder/core/Storage.h"

#include "recorder/core/Random.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <system_error>
#include <utility>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

// The message joins the caller's context with the errno's standard description, giving "<what>:
// <description>".
RecorderIOError::RecorderIOError(std::string_view what, int errorNumber)
    : RecorderIOError(what, errorNumber, std::generic_category().message(errorNumber)) {}

// An explicit reason lets a caller keep a text that is not an errno description, such as
// notRegularFile, when rewrapping an error under a new prefix.
RecorderIOError::RecorderIOError(std::string_view what, int errorNumber, std::string_view reason)
    : std::runtime_error(std::string(what) + ": " + std::string(reason)), errorNumber_(errorNumber), reason_(reason) {}

// Both "no space left" and "quota exceeded" count as a full disk.
bool RecorderIOError::isDiskFull() const { return errorNumber_ == ENOSPC || errorNumber_ == EDQUOT; }

namespace {
constexpr const char* notRegularFile = "not a regular file";
}

// A foreign file is one too large for its bound (EFBIG) or one refused by requireRegular; the
// second case matches on the reason string, so any rewrapping must pass the reason through.
bool RecorderIOError::isForeignFile() const { return errorNumber_ == EFBIG || reason_ == notRegularFile; }

int FileOps::open(const fs::path& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
// RENAME_NOREPLACE makes the rename fail with EEXIST when the target name is taken, instead of
// replacing it.
int FileOps::renameNoReplace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}
int FileOps::link(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()); }
int FileOps::unlink(const fs::path& path) { return ::unlink(path.c_str()); }
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }
int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
ssize_t FileOps::pwrite(int fd, const void* data, size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); }
ssize_t FileOps::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int FileOps::statNoFollowAt(int dirFD, const fs::path& name, struct stat& status) {
    return ::fstatat(dirFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
}
int FileOps::fstat(int fd, struct stat& status) { return ::fstat(fd, &status); }
ssize_t FileOps::pread(int fd, void* data, size_t size, off_t offset) { return ::pread(fd, data, size, offset); }
int FileOps::fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int FileOps::openAt(int dirFD, const fs::path& name, int flags, mode_t mode) {
    return ::openat(dirFD, name.c_str(), flags, mode);
}
int FileOps::renameNoReplaceAt(int fromDirFD, const fs::path& from, int toDirFD, const fs::path& to) {
    return ::renameat2(fromDirFD, from.c_str(), toDirFD, to.c_str(), RENAME_NOREPLACE);
}
int FileOps::linkAt(int fromDirFD, const fs::path& from, int toDirFD, const fs::path& to) {
    return ::linkat(fromDirFD, from.c_str(), toDirFD, to.c_str(), 0);
}
int FileOps::unlinkAt(int dirFD, const fs::path& name) { return ::unlinkat(dirFD, name.c_str(), 0); }

// One process-wide instance, built on first use, that every default argument shares.
FileOps& FileOps::system() {
    static FileOps real;
    return real;
}

namespace {

std::string nameOf(const fs::path& p) { return p.filename().string(); }

// A bare file name has an empty parent; "." keeps the later open and fsync calls on the current
// directory instead of an empty path.
fs::path folderOf(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// 0, or the errno of a failed sync. On Linux a failed fsync is how lost writes surface, so it counts;
// EINVAL and EROFS only say the file cannot be synced at all.
int fullSync(int fd, FileOps& ops) {
    if (ops.fsync(fd) == 0) return 0;
    int error = errno;
    return error == EINVAL || error == EROFS ? 0 : error;
}

// Eight characters of a fresh UUID give temporaries in the same folder distinct names.
std::string shortUUID() { return newUUID().substr(0, 8); }

} // namespace

namespace {

// Returns 0 or an errno rather than throwing, so each caller can wrap the error in its own
// context; an existing target is never replaced.
int renameExclusive(int fromDirFD, const fs::path& from, int toDirFD, const fs::path& to, FileOps& ops) {
    if (ops.renameNoReplaceAt(fromDirFD, from, toDirFD, to) == 0) return 0;
    int error = errno;
    // Filesystems without the flag: link refuses an existing name just the same.
    if (error != EINVAL && error != ENOSYS) return error;
    // After a successful link the file has two names; removing the source name completes the move.
    // The link itself already fails with EEXIST on a taken name.
    if (ops.linkAt(fromDirFD, from, toDirFD, to) != 0) return errno;
    ops.unlinkAt(fromDirFD, from);
    return 0;
}

} // namespace

int renameExclusive(const fs::path& from, const fs::path& to, FileOps& ops) {
    return renameExclusive(AT_FDCWD, from, AT_FDCWD, to, ops);
}

int renameExclusiveAt(const Folder& from, const std::string& fromName, const Folder& to, const std::string& toName,
                      FileOps& ops) {
    // Names are resolved against the folders' open descriptors, so a folder renamed after it was
    // opened still receives the file.
    return renameExclusive(from.fd(), fromName, to.fd(), toName, ops);
}

// MARK: Folder

Folder Folder::open(const fs::path& path, FileOps& ops) {
    // O_NOFOLLOW refuses a symlink as the last component, and O_DIRECTORY refuses anything that is
    // not a folder.
    int fd = ops.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) throw RecorderIOError("open " + nameOf(path), errno);
    return Folder(path, fd, ops);
}

Folder::~Folder() {
    if (fd_ >= 0) ops_->close(fd_);
}

// The moved-from object is left holding -1, so its destructor closes nothing and the descriptor
// keeps exactly one owner.
Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), ops_(other.ops_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken over, so assignment
        // leaks nothing.
        if (fd_ >= 0) ops_->close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        ops_ = other.ops_;
    }
    return *this;
}

void Folder::sync() const {
    // Syncing a folder makes the creations and renames inside it durable.
    if (fd_ >= 0) ops_->fsync(fd_);
}

// MARK: FileHandle

FileHandle::~FileHandle() {
    if (fd_ >= 0) ops_->close(fd_);
}

// As with Folder, the moved-from handle keeps -1 and closes nothing.
FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), ops_(other.ops_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ops_->close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ops_ = other.ops_;
    }
    return *this;
}

// MARK: Own files

namespace {

// Flags for every open of an own file: a FIFO must not block the open, nor a terminal become ours.
constexpr int ownFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A symlink gets ELOOP, the same errno O_NOFOLLOW gives, so both checks fail alike. FIFOs, devices
// and folders get EINVAL with the notRegularFile reason that isForeignFile recognizes.
void requireRegular(const struct stat& status, const std::string& what) {
    if (S_ISLNK(status.st_mode)) throw RecorderIOError(what, ELOOP);
    if (!S_ISREG(status.st_mode)) throw RecorderIOError(what, EINVAL, notRegularFile);
}

// Refuses what is there and is not a regular file before anything opens it; true when nothing is there.
bool checkBeforeOpen(int dirFD, const fs::path& name, const std::string& what, FileOps& ops) {
    struct stat status {};
    if (ops.statNoFollowAt(dirFD, name, status) != 0) {
        // Absence is not an error here; each caller decides. openAt turns it into ENOENT, while
        // the append open creates the file.
        if (errno == ENOENT) return true;
        throw RecorderIOError(what, errno);
    }
    requireRegular(status, what);
    return false;
}

// What was opened may have been swapped in after the first check.
struct stat checkOpened(const FileHandle& file, const std::string& what, FileOps& ops) {
    struct stat status {};
    if (ops.fstat(file.fd(), status) != 0) throw RecorderIOError(what, errno);
    requireRegular(status, what);
    return status;
}

} // namespace

// AT_FDCWD resolves a relative path against the current directory, as a plain open would.
RegularFile RegularFile::open(const fs::path& path, FileOps& ops) { return openAt(AT_FDCWD, path, ops); }

RegularFile RegularFile::openAt(int dirFD, const fs::path& name, FileOps& ops) {
    const std::string opening = "open " + nameOf(name);
    // The check returns true only when nothing is there, and a read-only open has nothing to read
    // then.
    if (checkBeforeOpen(dirFD, name, opening, ops)) throw RecorderIOError(opening, ENOENT);
    // O_NONBLOCK from ownFileFlags stays set; it has no effect on reads from a regular file.
    FileHandle file(ops.openAt(dirFD, name, O_RDONLY | ownFileFlags, 0), ops);
    if (file.fd() < 0) throw RecorderIOError(opening, errno);
    const struct stat status = checkOpened(file, opening, ops);
    return RegularFile(std::move(file), nameOf(name), status, ops);
}

// A file whose known size is already above the bound is refused before any byte is read.
void RegularFile::read(size_t maxBytes, const std::function<void(ByteView)>& consume) {
    const std::string reading = "read " + name_;
    if (size() > maxBytes) throw RecorderIOError(reading, EFBIG);
    // The file may grow while it is read, and some files tell no size: one byte beyond the bound tells.
    std::uint8_t buffer[1 << 16];
    size_t total = 0;
    for (;;) {
        // Each read asks for at most the bytes left up to maxBytes + 1. With maxBytes 100 and 100
        // already read, one byte is requested; if it arrives, total becomes 101 and the read fails
        // with EFBIG.
        const ssize_t n = ops_->read(fd(), buffer, std::min(sizeof buffer, maxBytes + 1 - total));
        if (n < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) continue;
            throw RecorderIOError(reading, errno);
        }
        // End of file: the consumer has already seen every byte, in order.
        if (n == 0) return;
        total += static_cast<size_t>(n);
        if (total > maxBytes) throw RecorderIOError(reading, EFBIG);
        // The view points into the stack buffer and is valid only during the call, so consume must
        // copy whatever it keeps.
        consume(ByteView(buffer, static_cast<size_t>(n)));
    }
}

Bytes RegularFile::readAll(size_t maxBytes) {
    Bytes data;
    read(maxBytes, [&](ByteView piece) { data.insert(data.end(), piece.begin(), piece.end()); });
    return data;
}

// Returns fewer than length bytes when the file ends first; the short result is not an error.
// pread leaves the descriptor's offset untouched.
Bytes RegularFile::readAt(uintmax_t offset, size_t length) {
    Bytes data(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ops_->pread(fd(), data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RecorderIOError("read " + name_, errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

Bytes readRegularFile(const fs::path& path, size_t maxBytes, FileOps& ops) {
    return RegularFile::open(path, ops).readAll(maxBytes);
}

FileHandle openRegularFileForAppend(const fs::path& path, FileOps& ops) {
    const std::string opening = "open " + nameOf(path);
    // The result is ignored: an absent file is created by the open below, and anything present but
    // not regular throws here.
    checkBeforeOpen(AT_FDCWD, path, opening, ops);
    // O_NONBLOCK stops a FIFO from blocking the open. Mode 0600 applies only when the file is
    // created.
    FileHandle file(ops.open(path, O_WRONLY | O_APPEND | O_CREAT | ownFileFlags, 0600), ops);
    if (file.fd() < 0) throw RecorderIOError(opening, errno);
    checkOpened(file, opening, ops);
    // A regular file now: its writes may wait for the disk like any other.
    const int flags = ops.fcntl(file.fd(), F_GETFL, 0);
    if (flags < 0 || ops.fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw RecorderIOError(opening, errno);
    return file;
}

// Walks the path one component at a time, so "/a/b" tries "/", then "/a", then "/a/b".
void createPrivateFolders(const fs::path& dir) {
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        // Folders that already exist keep their own mode; only the ones made here are narrowed to
        // 0700.
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // mkdir's mode passes through the umask.
            ::chmod(partial.c_str(), 0700);
        } else if (errno != EEXIST) {
            throw RecorderIOError("mkdir " + partial.string(), errno);
        }
    }
    // lstat, unlike stat, sees a symlink at the final path itself; it is refused with ELOOP even
    // when it points to a folder.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw RecorderIOError("mkdir " + dir.string(), errno);
    if (S_ISLNK(st.st_mode)) throw RecorderIOError("mkdir " + dir.string(), ELOOP);
    if (!S_ISDIR(st.st_mode)) throw RecorderIOError("mkdir " + dir.string(), ENOTDIR);
}

// Unlike createPrivateFolders, this leaves the mode to the umask and follows a symlink at the end,
// accepting it when it leads to a folder.
void createPrivateDirectories(const fs::path& dir) {
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw RecorderIOError("mkdir " + partial.string(), errno);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw RecorderIOError("mkdir " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) throw RecorderIOError("mkdir " + dir.string(), ENOTDIR);
}

void writeAll(int fd, ByteView data, std::string_view what, FileOps& ops) {
    size_t done = 0;
    while (done < data.size()) {
        // A write may take fewer bytes than asked for; the loop continues from where it stopped.
        ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RecorderIOError(what, errno);
        }
        // A regular file that accepts nothing would loop forever.
        if (n == 0) throw RecorderIOError(what, EIO);
        done += static_cast<size_t>(n);
    }
}

// Returns quietly when the folder cannot be opened, and does not check the sync's result.
void fsyncDirectory(const fs::path& dir, FileOps& ops) {
    int fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    ops.fsync(fd);
    ops.close(fd);
}

void atomicWrite(ByteView data, const fs::path& target, FileOps& ops) {
    // The temporary sits in the target's own folder, so the rename stays within one filesystem.
    // For example, target a/x.json gives a/.x.json.<eight characters>.tmp.
    const fs::path tmp = folderOf(target) / ("." + nameOf(target) + "." + shortUUID() + ".tmp");
    const std::string tmpName = nameOf(tmp);
    // A fresh name: never through a planted link, never into someone else's file.
    int fd = ops.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw RecorderIOError("open " + tmpName, errno);
    // On any failure the partial temporary is closed and removed, and the target is left
    // untouched.
    try {
        writeAll(fd, data, "write " + tmpName, ops);
        if (int error = fullSync(fd, ops)) throw RecorderIOError("write " + tmpName, error);
    } catch (...) {
        ops.close(fd);
        ops.unlink(tmp);
        throw;
    }
    ops.close(fd);
    // rename replaces an existing target in one step, so readers see either the old contents or
    // the new, never a mix.
    if (ops.rename(tmp, target) != 0) {
        int error = errno;
        ops.unlink(tmp);
        throw RecorderIOError("rename " + nameOf(target), error);
    }
    // Syncing the folder makes the rename itself durable.
    fsyncDirectory(folderOf(target), ops);
}

void atomicWriteExclusive(ByteView data, const fs::path& target, FileOps& ops) {
    // Unlike atomicWrite, the final step is an exclusive rename, so a rescued chunk never replaces
    // a file already at the target name.
    const fs::path tmp = folderOf(target) / (rescuePrefix + shortUUID() + ".tmp");
    int fd = ops.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw RecorderIOError("open " + nameOf(tmp), errno);
    try {
        writeAll(fd, data, "write rescued chunk", ops);
        if (int error = fullSync(fd, ops)) throw RecorderIOError("write rescued chunk", error);
    } catch (...) {
        ops.close(fd);
        ops.unlink(tmp);
        throw;
    }
    ops.close(fd);
    if (int error = renameExclusive(tmp, target, ops)) {
        ops.unlink(tmp);
        throw RecorderIOError("commit " + nameOf(target), error);
    }
    fsyncDirectory(folderOf(target), ops);
}

// MARK: Journal

Journal::Journal(fs::path url, FileOps& ops) : url_(std::move(url)), ops_(ops) {
    try {
        // release takes the descriptor out of the FileHandle, so the Journal's destructor becomes
        // its only closer.
        fd_ = openRegularFileForAppend(url_, ops_).release();
    } catch (const RecorderIOError& error) {
        // Rewraps under "open journal" but keeps the errno and reason, so isDiskFull and
        // isForeignFile still answer for the original failure.
        throw RecorderIOError("open journal", error.errorNumber(), error.reason());
    }
}

Journal::~Journal() {
    if (fd_ >= 0) ops_.close(fd_);
}

void Journal::append(const Json& event, bool durable) {
    // Each event is one compact JSON line, and O_APPEND places it after whatever the file already
    // holds.
    const std::string line = dumpCompact(event) + "\n";
    writeAll(fd_, asBytes(line), "journal append", ops_);
    // Durable events are synced before returning; the others may stay in the page cache until a
    // later sync.
    if (durable)
        if (int error = fullSync(fd_, ops_)) throw RecorderIOError("journal append", error);
}

// Reads the last byte through a second, read-only open. When the file does not end in a newline,
// an earlier write was cut off mid-line; the added newline keeps the next event from joining that
// torn line.
void Journal::endTornLine() {
    RegularFile file = RegularFile::open(url_, ops_);
    if (file.size() == 0) return;
    const Bytes last = file.readAt(file.size() - 1, 1);
    if (last.empty() || last[0] == '\n') return;
    writeAll(fd_, asBytes("\n"), "journal append", ops_);
    if (int error = fullSync(fd_, ops_)) throw RecorderIOError("journal append", error);
}

Journal::Contents Journal::read(const fs::path& url, FileOps& ops, const Keep& keep) {
    RegularFile file = RegularFile::open(url, ops);
    return read(file, keep);
}

void Journal::forEachLine(RegularFile& file, const std::function<void(std::string_view, bool)>& take) {
    // Only a line that spans two pieces of the file is copied.
    std::string partial;
    // A journal larger than maxJournalBytes throws EFBIG rather than being read.
    file.read(maxJournalBytes, [&](ByteView piece) {
        std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
        // Given the piece "a\nb\nc", "a" and "b" go out as complete lines, and "c" waits in
        // partial for the next piece or the end of the file.
        for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
            if (partial.empty()) {
                take(text.substr(0, end), false);
            } else {
                partial.append(text.substr(0, end));
                take(partial, false);
                partial.clear();
            }
        }
        partial.append(text);
    });
    // This final call always comes. Its view is empty when the file ended in a newline, and last
    // marks it as text with no line feed after it.
    take(partial, true);
}

Journal::Contents Journal::read(RegularFile& file, const Keep& keep) {
    Contents contents;
    // Line numbers start at 1 and count empty lines too, so badLines point at the file's real
    // lines.
    int lineNumber = 0;
    forEachLine(file, [&](std::string_view line, bool last) {
        ++lineNumber;
        if (line.empty()) return;
        // Most lines from elsewhere are refused without the parser, whose refusals cost many times a line.
        Json value = mayBeJSONObject(line) ? Json::parse(line, nullptr, false) : Json();
        if (!value.is_discarded() && value.is_object()) {
            // An empty keep function accepts every object.
            if (!keep || keep(value)) contents.events.push_back(std::move(value));
        } else if (last) {
            // A non-empty last piece means no final line feed: the line was cut short.
            contents.tornTail = true;
        } else {
            // Only the first maxListedBadLines line numbers are listed, but badLineCount counts
            // every bad line.
            if (contents.badLines.size() < maxListedBadLines) contents.badLines.push_back(lineNumber);
            ++contents.badLineCount;
        }
    });
    return contents;
}

// MARK: RecordingLock

std::unique_ptr<RecordingLock> RecordingLock::take(const fs::path& dir, FileOps& ops) {
    // The file is only the handle: the lock is the flock on this descriptor, which the kernel
    // drops when the descriptor closes or the process ends.
    int fd = ops.open(dir / fileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // With LOCK_NB, a lock held through another open fails at once. Both that case and an open
    // failure return null.
    if (ops.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ops.close(fd);
        return nullptr;
    }
    // The pid is only informative; the lock is held whether or not it is written.
    if (ops.ftruncate(fd, 0) == 0) {
        try {
            writeAll(fd, asBytes(std::to_string(::getpid()) + "\n"), "lock", ops);
        } catch (const RecorderIOError&) {
        }
    }
    return std::unique_ptr<RecordingLock>(new RecordingLock(fd, ops));
}

RecordingLock::~RecordingLock() { release(); }

// Setting fd_ to -1 makes a second release, including the destructor's, do nothing.
void RecordingLock::release() {
    if (fd_ < 0) return;
    ops_.flock(fd_, LOCK_UN);
    ops_.close(fd_);
    fd_ = -1;
}

// MARK: ChunkStore

ChunkStore::ChunkStore(fs::path dir, FileOps& ops) : dir_(std::move(dir)), ops_(&ops) { createPrivateFolders(dir_); }

std::string ChunkStore::fileName(TrackID track, int64_t seq) {
    char number[32];
    // "%06lld" pads the sequence to at least six digits: seq 42 gives "000042", so committed names
    // sort by sequence.
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(seq));
    return std::string(rawValue(track)) + "-" + number + ".ogg";
}

fs::path ChunkStore::finalURL(TrackID track, int64_t seq) const { return dir_ / fileName(track, seq); }

std::unique_ptr<ChunkFile> ChunkStore::open(TrackID track) const {
    // openChunkPrefix plus a UUID keeps each open temporary distinct. Its ".ogg.tmp" ending never
    // matches the committed-name pattern.
    const std::string name = openChunkPrefix + std::string(rawValue(track)) + "-" + newLowercaseUUID() + ".ogg.tmp";
    return std::make_unique<ChunkFile>(dir_ / name, *ops_);
}

std::string ChunkStore::sha256(const fs::path& file) {
    Sha256 hasher;
    // The digest streams the file in pieces and throws EFBIG if it exceeds maxChunkBytes.
    RegularFile::open(file).read(maxChunkBytes, [&](ByteView piece) { hasher.update(std::as_bytes(piece)); });
    return hasher.hex();
}

std::vector<std::string> ChunkStore::committed() const {
    static const std::regex pattern(R"(^(local_mic|remote_audio)-\d{6}\.ogg$)");
    std::vector<std::string> names;
    std::error_code error;
    // A listing error ends the loop quietly, and the names found so far are returned, sorted.
    for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
        std::string name = nameOf(it->path());
        if (std::regex_match(name, pattern)) names.push_back(std::move(name));
    }
    // Because of the zero padding, plain string order groups names by track and orders each track
    // by sequence.
    std::sort(names.begin(), names.end());
    return names;
}

// MARK: ChunkFile

namespace {

// The folder a temporary goes into; its failure is the temporary's own "open <name>".
Folder folderFor(const fs::path& tmpURL, FileOps& ops) {
    try {
        return Folder::open(folderOf(tmpURL), ops);
    } catch (const RecorderIOError& error) {
        throw RecorderIOError("open " + nameOf(tmpURL), error.errorNumber());
    }
}

} // namespace

ChunkFile::ChunkFile(fs::path tmpURL, FileOps& ops) : ChunkFile(folderFor(tmpURL, ops), nameOf(tmpURL), ops) {}

ChunkFile::ChunkFile(Folder folder, const std::string& tmpName, FileOps& ops)
    : folder_(std::move(folder)), tmpName_(tmpName), tmpURL_(folder_.path() / tmpName), ops_(ops) {
    // O_EXCL with O_NOFOLLOW always creates a fresh file, and an existing name fails with EEXIST.
    // The descriptor appends, so each write lands after the last.
    fd_ = ops_.openAt(folder_.fd(), tmpName_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RecorderIOError("open " + tmpName_, errno);
}

ChunkFile::~ChunkFile() {
    if (fd_ >= 0) ops_.close(fd_);
}

// Bytes are hashed and counted only after writeAll has written them all. A failed write throws
// before either step, so bytes_ and the digest describe whole writes only.
void ChunkFile::write(ByteView data) {
    const std::string what = "write " + tmpName_;
    if (fd_ < 0) throw RecorderIOError(what, EBADF);
    writeAll(fd_, data, what, ops_);
    hasher_->update(std::as_bytes(data));
    bytes_ += static_cast<int64_t>(data.size());
}

ChunkFile::Committed ChunkFile::commit(const fs::path& finalURL) {
    const std::string what = "commit " + nameOf(finalURL);
    if (done_) throw RecorderIOError(what, EBADF);
    // The first commit syncs, closes and finishes the digest even when the sync fails. A retry
    // then takes the closed path and checks the file against the saved digest.
    if (!closed_) {
        int error = fullSync(fd_, ops_);
        ops_.close(fd_);
        fd_ = -1;
        closed_ = true;
        sha256_ = hasher_->hex();
        if (error) throw RecorderIOError(what, error);
    } else {
        // On a retry the descriptor is gone, so the file is reopened by name and checked again.
        verifyWritten(what);
    }
    Folder target = [&] {
        try {
            return Folder::open(folderOf(finalURL), ops_);
        } catch (const RecorderIOError& error) {
            throw RecorderIOError(what, error.errorNumber());
        }
    }();
    // The exclusive rename refuses an existing final name. On failure the temporary keeps its
    // name, so a later commit can try again.
    if (int error = renameExclusiveAt(folder_, tmpName_, target, nameOf(finalURL), ops_))
        throw RecorderIOError(what, error);
    // Syncing the target folder makes the new name durable.
    target.sync();
    // done_ is set only after the rename succeeds, so every failed attempt above can be retried.
    done_ = true;
    return {bytes_, sha256_};
}

// A commit is retried only when the file still holds what was written and reaches the disk now.
void ChunkFile::verifyWritten(const std::string& what) const {
    Sha256 hasher;
    try {
        RegularFile file = RegularFile::openAt(folder_.fd(), tmpName_, ops_);
        // The size must equal bytes_ exactly. The read below is capped at bytes_, so any extra
        // byte fails with EFBIG.
        if (file.size() != static_cast<uintmax_t>(bytes_)) throw RecorderIOError(what, EIO);
        file.read(static_cast<size_t>(bytes_), [&](ByteView piece) { hasher.update(std::as_bytes(piece)); });
        if (int error = fullSync(file.fd(), ops_)) throw RecorderIOError(what, error);
    } catch (const RecorderIOError& error) {
        // A file that grew since is not what was written.
        if (error.errorNumber() == EFBIG) throw RecorderIOError(what, EIO);
        throw RecorderIOError(what, error.errorNumber(), error.reason());
    }
    // A file of the same length with changed bytes gives a different digest and fails with EIO.
    if (hasher.hex() != sha256_) throw RecorderIOError(what, EIO);
}

void ChunkFile::abandon() {
    if (fd_ >= 0) {
        ops_.close(fd_);
        fd_ = -1;
    }
    // After a commit the temporary name no longer exists and the chunk lives under its final name,
    // so only an uncommitted file is unlinked.
    if (!done_) ops_.unlinkAt(folder_.fd(), tmpName_);
    done_ = true;
}

Bytes ChunkFile::contents() const {
    const std::string what = "read " + tmpName_;
    try {
        // A failed write may have left part of its bytes behind: only the whole writes count.
        return RegularFile::openAt(folder_.fd(), tmpName_, ops_).readAt(0, static_cast<size_t>(bytes_));
    } catch (const RecorderIOError& error) {
        throw RecorderIOError(what, error.errorNumber(), error.reason());
    }
}

void ChunkFile::replaceContents(ByteView data) {
    const std::string what = "write " + tmpName_;
    if (done_) throw RecorderIOError(what, EBADF);
    const Bytes old = contents();
    // Counts the leading bytes that already match. With old "ABCD" and new "ABXY", same is 2, and
    // only "XY" is written, at offset 2.
    size_t same = 0;
    while (same < old.size() && same < data.size() && old[same] == data[same]) ++same;
    // The descriptor appends; changes in place need one of their own.
    int fd = ops_.openAt(folder_.fd(), tmpName_, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) throw RecorderIOError(what, errno);
    try {
        for (size_t done = same; done < data.size();) {
            // Each pwrite targets an explicit offset, resuming after a short write.
            ssize_t n = ops_.pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw RecorderIOError(what, n < 0 ? errno : EIO);
            done += static_cast<size_t>(n);
        }
        // Truncating to the new length drops any old bytes past it when the new contents are
        // shorter.
        if (ops_.ftruncate(fd, static_cast<off_t>(data.size())) != 0) throw RecorderIOError(what, errno);
    } catch (...) {
        ops_.close(fd);
        throw;
    }
    ops_.close(fd);
    // The digest restarts from the new bytes, since SHA-256 cannot take back what it has hashed.
    // Once the file is closed, sha256_ is refreshed too, so a retried commit's verifyWritten
    // compares against the replacement.
    hasher_ = std::make_unique<Sha256>();
    hasher_->update(std::as_bytes(data));
    bytes_ = static_cast<int64_t>(data.size());
    if (closed_) sha256_ = hasher_->hex();
}

} // namespace morvaglint::recorder
