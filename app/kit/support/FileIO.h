#pragma once
// Whole-file replacement and the few file facts the application needs.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvaglint::app {

// A failed file operation: "<operation> <name>: <system text>".
class FileIOError : public std::runtime_error {
public:
    FileIOError(int code, const std::string& description) : std::runtime_error(description), code(code) {}
    std::string description() const { return what(); }
    int code; // the errno of the failed call
};

// The system calls of a file replacement; tests replace them to inject failures. Each returns what the
// system call returns and sets errno. Thread: any (the system's are stateless).
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual int openAt(int folder, const char* name, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* data, size_t size);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    // Links `from` as `to` only when `to` does not exist (EEXIST otherwise).
    virtual int renameNoReplace(const char* from, const char* to);
    virtual int unlink(const char* path);

    static FileOps& system();
};

// Owns a descriptor and closes it when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over; this one no longer closes it.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

namespace FileIO {

// Replaces `target` durably: a temporary file beside it (".<name>.<8 hex>.tmp", created exclusively
// with `mode`, 0666 less the umask when none), written, fsynced, renamed over the target; then the
// folder is synced. Creates missing parents. On failure the target is untouched and no temporary
// file stays. Throws FileIOError.
void atomicWrite(std::string_view data, const std::filesystem::path& target,
                 std::optional<mode_t> mode = std::nullopt, FileOps& ops = FileOps::system());

// Like atomicWrite, but only when `target` does not exist yet: false (nothing written) when it does.
bool atomicCreate(std::string_view data, const std::filesystem::path& target,
                  std::optional<mode_t> mode = std::nullopt, FileOps& ops = FileOps::system());

// The whole file, or nothing when it cannot be read. Follows links and reads without a limit: only for
// files that are not the application's own (the system's, under /proc). Its own go through readOwnFile.
std::optional<std::string> readFile(const std::filesystem::path& path);

// What reading one of the application's own files came to.
struct OwnFile {
    enum class Status { read, missing, notRegular, tooLarge, failed };
    Status status = Status::failed;
    std::string bytes; // read
    int code = 0;      // failed: the errno of the failed call

    bool ok() const { return status == Status::read; }
    // Why it was not read: "missing", "not a regular file", "larger than <n> bytes" or the system's text.
    std::string reason(size_t limit) const;
};

// The regular file `relative` below `root`, at most `limit` bytes. No part of `relative` is followed when it
// is a link, "." and ".." are refused, and a FIFO, a device or a larger file is reported without being
// read, so nothing waits and nothing grows without bound. `root` itself is taken as given. The file is opened
// and read through `ops`.
OwnFile readOwnFile(const std::filesystem::path& root, const std::filesystem::path& relative, size_t limit,
                    FileOps& ops = FileOps::system());
// The same for a file whose folder is taken as given: only `file`'s last component is never followed.
OwnFile readOwnFile(const std::filesystem::path& file, size_t limit);
// Its bytes, or nothing when it is missing or unusable; an unusable one is logged as "<what>: <name> not read
// (<reason>)", and the caller goes on as without it.
std::optional<std::string> readOwnFileOrLog(const std::filesystem::path& file, size_t limit, std::string_view what);

// How appendOwnFile treats the name.
struct AppendOptions {
    mode_t mode = 0600;        // of a file it creates (less the umask)
    bool create = true;        // a missing file is created; otherwise ENOENT
    bool truncate = false;     // the file starts empty
    bool replaceOther = false; // something at the name that is not a regular file is removed (never
                               // followed) and a file made in its place; otherwise it is refused
};

// Opens the application's own file `file` for appending. Its last component is never followed when it is a
// link, the open never waits (a FIFO is refused, not waited on), a device is never opened, and only a
// regular file is kept: checked on the name before opening and on the open descriptor after. Throws
// FileIOError "open <name>: ..."; a name holding no regular file is refused as "not a regular file" with
// ELOOP for a link, EISDIR for a folder and ENXIO for anything else.
Descriptor appendOwnFile(const std::filesystem::path& file, const AppendOptions& options = {},
                         FileOps& ops = FileOps::system());

// "~" and "~/..." name the home directory; a relative path is made absolute against the
// current directory.
std::filesystem::path absolutePath(std::string_view text, const std::filesystem::path& home);

} // namespace FileIO

// A fresh random version-4 UUID in canonical upper-case form.
std::string randomUUID();

// 8-4-4-4-12 digits of 0-9 and a-f: the form of every id the recorder and the device make.
bool isLowerCaseUUID(std::string_view text);

} // namespace morvaglint::app
