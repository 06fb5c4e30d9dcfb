#include "recorder/core/Storage.h"

#include "recorder/core/Random.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <system_error>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

RecorderIOError::RecorderIOError(std::string_view what, int errorNumber)
    : std::runtime_error(std::string(what) + ": " + std::generic_category().message(errorNumber)),
      errorNumber_(errorNumber) {}

bool RecorderIOError::isDiskFull() const { return errorNumber_ == ENOSPC || errorNumber_ == EDQUOT; }

int FileOps::open(const fs::path& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
int FileOps::renameNoReplace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}
int FileOps::link(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()); }
int FileOps::unlink(const fs::path& path) { return ::unlink(path.c_str()); }
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }
int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

FileOps& FileOps::system() {
    static FileOps real;
    return real;
}

namespace {

std::string nameOf(const fs::path& p) { return p.filename().string(); }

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

std::string shortUUID() { return newUUID().substr(0, 8); }

// Reads a whole file; the system's error is passed up as it is.
template <typename Consume>
void readFile(const fs::path& path, Consume consume) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), path.string());
        }
        if (n == 0) break;
        consume(ByteView(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
}

} // namespace

int renameExclusive(const fs::path& from, const fs::path& to, FileOps& ops) {
    if (ops.renameNoReplace(from, to) == 0) return 0;
    int error = errno;
    // Filesystems without the flag: link refuses an existing name just the same.
    if (error != EINVAL && error != ENOSYS) return error;
    if (ops.link(from, to) != 0) return errno;
    ops.unlink(from);
    return 0;
}

void writeAll(int fd, ByteView data, std::string_view what, FileOps& ops) {
    size_t done = 0;
    while (done < data.size()) {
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

void fsyncDirectory(const fs::path& dir, FileOps& ops) {
    int fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    ops.fsync(fd);
    ops.close(fd);
}

void atomicWrite(ByteView data, const fs::path& target, FileOps& ops) {
    const fs::path tmp = folderOf(target) / ("." + nameOf(target) + "." + shortUUID() + ".tmp");
    const std::string tmpName = nameOf(tmp);
    int fd = ops.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw RecorderIOError("open " + tmpName, errno);
    try {
        writeAll(fd, data, "write " + tmpName, ops);
        if (int error = fullSync(fd, ops)) throw RecorderIOError("write " + tmpName, error);
    } catch (...) {
        ops.close(fd);
        ops.unlink(tmp);
        throw;
    }
    ops.close(fd);
    if (ops.rename(tmp, target) != 0) {
        int error = errno;
        ops.unlink(tmp);
        throw RecorderIOError("rename " + nameOf(target), error);
    }
    fsyncDirectory(folderOf(target), ops);
}

void atomicWriteExclusive(ByteView data, const fs::path& target, FileOps& ops) {
    const fs::path tmp = folderOf(target) / (rescuePrefix + shortUUID() + ".tmp");
    int fd = ops.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    fd_ = ops_.open(url_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RecorderIOError("open journal", errno);
}

Journal::~Journal() {
    if (fd_ >= 0) ops_.close(fd_);
}

void Journal::append(const Json& event, bool durable) {
    const std::string line = dumpCompact(event) + "\n";
    writeAll(fd_, asBytes(line), "journal append", ops_);
    if (durable)
        if (int error = fullSync(fd_, ops_)) throw RecorderIOError("journal append", error);
}

Journal::Contents Journal::read(const fs::path& url) {
    std::string text;
    readFile(url, [&](ByteView chunk) { text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); });
    Contents contents;
    size_t start = 0;
    int lineNumber = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        ++lineNumber;
        std::string_view piece(text.data() + start, end - start);
        if (!piece.empty()) {
            Json value = Json::parse(piece, nullptr, false);
            if (!value.is_discarded() && value.is_object()) {
                contents.events.push_back(std::move(value));
            } else if (last) {
                // A non-empty last piece means no final line feed: the line was cut short.
                contents.tornTail = true;
            } else {
                contents.badLines.push_back(lineNumber);
            }
        }
        if (last) break;
        start = end + 1;
    }
    return contents;
}

// MARK: RecordingLock

std::unique_ptr<RecordingLock> RecordingLock::take(const fs::path& dir, FileOps& ops) {
    int fd = ops.open(dir / fileName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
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

void RecordingLock::release() {
    if (fd_ < 0) return;
    ops_.flock(fd_, LOCK_UN);
    ops_.close(fd_);
    fd_ = -1;
}

// MARK: ChunkStore

ChunkStore::ChunkStore(fs::path dir, FileOps& ops) : dir_(std::move(dir)), ops_(&ops) {
    fs::create_directories(dir_);
}

std::string ChunkStore::fileName(TrackID track, int64_t seq) {
    char number[32];
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(seq));
    return std::string(rawValue(track)) + "-" + number + ".ogg";
}

fs::path ChunkStore::finalURL(TrackID track, int64_t seq) const { return dir_ / fileName(track, seq); }

std::unique_ptr<ChunkFile> ChunkStore::open(TrackID track) const {
    const std::string name = openChunkPrefix + std::string(rawValue(track)) + "-" + newLowercaseUUID() + ".ogg.tmp";
    return std::make_unique<ChunkFile>(dir_ / name, *ops_);
}

std::string ChunkStore::sha256(const fs::path& file) {
    Sha256 hasher;
    readFile(file, [&](ByteView chunk) { hasher.update(std::as_bytes(chunk)); });
    return hasher.hex();
}

std::vector<std::string> ChunkStore::committed() const {
    static const std::regex pattern(R"(^(local_mic|remote_audio)-\d{6}\.ogg$)");
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
        std::string name = nameOf(it->path());
        if (std::regex_match(name, pattern)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// MARK: ChunkFile

ChunkFile::ChunkFile(fs::path tmpURL, FileOps& ops) : tmpURL_(std::move(tmpURL)), ops_(ops) {
    fd_ = ops_.open(tmpURL_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RecorderIOError("open " + nameOf(tmpURL_), errno);
}

ChunkFile::~ChunkFile() {
    if (fd_ >= 0) ops_.close(fd_);
}

void ChunkFile::write(ByteView data) {
    const std::string what = "write " + nameOf(tmpURL_);
    if (fd_ < 0) throw RecorderIOError(what, EBADF);
    writeAll(fd_, data, what, ops_);
    hasher_.update(std::as_bytes(data));
    bytes_ += static_cast<int64_t>(data.size());
}

ChunkFile::Committed ChunkFile::commit(const fs::path& finalURL) {
    const std::string what = "commit " + nameOf(finalURL);
    if (fd_ < 0) throw RecorderIOError(what, EBADF);
    int error = fullSync(fd_, ops_);
    ops_.close(fd_);
    fd_ = -1;
    if (error) throw RecorderIOError(what, error);
    if (int renameError = renameExclusive(tmpURL_, finalURL, ops_)) throw RecorderIOError(what, renameError);
    fsyncDirectory(folderOf(finalURL), ops_);
    return {bytes_, hasher_.hex()};
}

void ChunkFile::abandon() {
    if (fd_ >= 0) {
        ops_.close(fd_);
        fd_ = -1;
    }
    ops_.unlink(tmpURL_);
}

} // namespace morvaglint::recorder
