#pragma once
// A recording folder's durable files: whole-file replacement, the journal, the lock and chunk files; and the
// safe reader and appender for the recorder's own files beside the recordings.
#include "recorder/core/Bytes.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/Sha256.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaglint::recorder {

// "<what>: <strerror>" with the system error number.
class RecorderIOError : public std::runtime_error {
public:
    RecorderIOError(std::string_view what, int errorNumber);
    // "<what>: <reason>", for a failure the system has no text for.
    RecorderIOError(std::string_view what, int errorNumber, std::string_view reason);
    std::string description() const { return what(); }
    int errorNumber() const { return errorNumber_; }
    // The text after "<what>: ".
    const std::string& reason() const { return reason_; }
    // A full disk or an exceeded quota.
    bool isDiskFull() const;
    // A reader refused what stands at the name: no regular file, or more than its bound.
    bool isForeignFile() const;

private:
    int errorNumber_;
    std::string reason_;
};

// The system calls behind this file, one to one (result and errno as the call gives them), so tests can
// fail any of them with a chosen errno or watch their order. Stateless by default; any thread.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // renameat2 with RENAME_NOREPLACE.
    virtual int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual int unlink(const std::filesystem::path& path);
    virtual int flock(int fd, int operation);
    virtual int ftruncate(int fd, off_t length);
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
    virtual ssize_t read(int fd, void* data, size_t size);
    // fstatat with AT_SYMLINK_NOFOLLOW on a name inside an opened folder (AT_FDCWD: a path): a link is
    // described, not its target.
    virtual int statNoFollowAt(int dirFD, const std::filesystem::path& name, struct stat& status);
    virtual int fstat(int fd, struct stat& status);
    virtual ssize_t pread(int fd, void* data, size_t size, off_t offset);
    // fcntl with an int argument (F_GETFL, F_SETFL).
    virtual int fcntl(int fd, int command, int argument);
    // The same calls on a name inside an opened folder (openat, renameat2 with RENAME_NOREPLACE, linkat,
    // unlinkat), so that a folder swapped for a link after it was opened cannot redirect them.
    virtual int openAt(int dirFD, const std::filesystem::path& name, int flags, mode_t mode);
    virtual int renameNoReplaceAt(int fromDirFD, const std::filesystem::path& from, int toDirFD,
                                  const std::filesystem::path& to);
    virtual int linkAt(int fromDirFD, const std::filesystem::path& from, int toDirFD, const std::filesystem::path& to);
    virtual int unlinkAt(int dirFD, const std::filesystem::path& name);

    // The real calls.
    static FileOps& system();
};

// A folder opened without following a link in its last component. What is reached through it stays in
// that very folder even when its path is later swapped for a link or another folder. Owns the descriptor.
class Folder {
public:
    // Throws RecorderIOError "open <name>: ..." (ELOOP or ENOTDIR for a link).
    static Folder open(const std::filesystem::path& path, FileOps& ops = FileOps::system());
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Makes the folder's entries durable; never fails.
    void sync() const;

private:
    Folder(std::filesystem::path path, int fd, FileOps& ops) : path_(std::move(path)), fd_(fd), ops_(&ops) {}
    std::filesystem::path path_;
    int fd_;
    FileOps* ops_;
};

// mkdir -p whose new folders are 0700 whatever the umask; existing ones are left as they are. A last
// component that is a link is refused (ELOOP), never followed. Throws RecorderIOError "mkdir <path>: ...".
void createPrivateFolders(const std::filesystem::path& dir);
// mkdir -p whose new folders are made 0700 (less what the umask takes); existing ones are left as they are, a
// link to a folder included (a data directory placed elsewhere). Throws RecorderIOError "mkdir <path>: ...".
void createPrivateDirectories(const std::filesystem::path& dir);

// Renames between two opened folders without ever replacing an existing target; 0, or the errno.
int renameExclusiveAt(const Folder& from, const std::string& fromName, const Folder& to, const std::string& toName,
                      FileOps& ops = FileOps::system());

// Replaces target with exactly these bytes, atomically and durably. The folder must exist.
void atomicWrite(ByteView data, const std::filesystem::path& target, FileOps& ops = FileOps::system());
inline void atomicWrite(std::string_view data, const std::filesystem::path& target,
                        FileOps& ops = FileOps::system()) {
    atomicWrite(asBytes(data), target, ops);
}
// Creates target with these bytes, durably; fails with EEXIST when it already exists.
void atomicWriteExclusive(ByteView data, const std::filesystem::path& target, FileOps& ops = FileOps::system());
// Renames without ever replacing an existing target; 0, or the errno of the failure.
int renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                    FileOps& ops = FileOps::system());
// Makes a folder's entries durable; never fails.
void fsyncDirectory(const std::filesystem::path& dir, FileOps& ops = FileOps::system());
// Writes everything, retrying EINTR; the error's description begins with what.
void writeAll(int fd, ByteView data, std::string_view what, FileOps& ops = FileOps::system());

// A descriptor, closed through its FileOps when dropped. One thread at a time.
class FileHandle {
public:
    FileHandle(int fd, FileOps& ops) : fd_(fd), ops_(&ops) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor to the caller, who closes it; the handle is empty afterwards.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
    FileOps* ops_;
};

// Every file the recorder reads or appends to, its own beside the recordings (the device id, the daemon's log
// and lock) and a recording's journal and chunks, is in a folder others can write to, so it is opened as
// hostile input: never through a link in the last component, never blocking on a FIFO, and only when it is a
// regular file, checked before the open (a device is never opened) and again on the open descriptor; and it
// is read up to a bound that fits its kind. Refusals throw RecorderIOError "open <name>: ...", with ELOOP for
// a link and EINVAL "not a regular file" for anything else that is no file, or "read <name>: File too large"
// (EFBIG) beyond the bound.

// Bounds far above anything the recorder writes: a ten-hour lesson's journal is about 1 MB, a chunk of 30 s
// some 120 KB.
inline constexpr size_t maxJournalBytes = 16 << 20;
inline constexpr size_t maxChunkBytes = 8 << 20;

// A regular file opened for reading as above. One thread at a time; closes the file when dropped.
class RegularFile {
public:
    // Throws "open <name>: ..." (ENOENT when absent).
    [[nodiscard]] static RegularFile open(const std::filesystem::path& path, FileOps& ops = FileOps::system());
    // The name inside an opened folder (a descriptor, or AT_FDCWD), which a swap of the folder's path cannot
    // redirect.
    [[nodiscard]] static RegularFile openAt(int dirFD, const std::filesystem::path& name,
                                            FileOps& ops = FileOps::system());

    // What the open descriptor was when opened: its size, and the device and inode that name the file.
    const struct stat& status() const { return status_; }
    uintmax_t size() const { return static_cast<uintmax_t>(status_.st_size); }
    int fd() const { return file_.fd(); }

    // The file from the start, in pieces, for a file not read before. Throws "read <name>: ..." when it
    // cannot be read, or EFBIG when it holds more than maxBytes, told from its size before anything is read
    // when the size says so.
    void read(size_t maxBytes, const std::function<void(ByteView)>& consume);
    [[nodiscard]] Bytes readAll(size_t maxBytes);
    // Up to length bytes from offset, fewer where the file ends. Throws "read <name>: ...".
    [[nodiscard]] Bytes readAt(uintmax_t offset, size_t length);

private:
    RegularFile(FileHandle file, std::string name, const struct stat& status, FileOps& ops)
        : file_(std::move(file)), name_(std::move(name)), status_(status), ops_(&ops) {}

    FileHandle file_;
    std::string name_;
    struct stat status_;
    FileOps* ops_;
};

// The whole file.
[[nodiscard]] Bytes readRegularFile(const std::filesystem::path& path, size_t maxBytes,
                                    FileOps& ops = FileOps::system());
// The file opened for appending with blocking writes, created 0600 when absent.
[[nodiscard]] FileHandle openRegularFileForAppend(const std::filesystem::path& path,
                                                  FileOps& ops = FileOps::system());

// Names in a recording's folder that recovery must find as the writer left them.
inline constexpr const char* journalFileName = "journal.jsonl";
inline constexpr const char* openChunkPrefix = ".open-";   // an open chunk's temporary file
inline constexpr const char* rescuePrefix = ".rescue-";    // a rescued chunk's temporary file

// The append-only journal.jsonl of one recording. One thread at a time (the session's queue or recovery).
class Journal {
public:
    struct Contents {
        std::vector<Json> events;
        bool tornTail = false;
        std::vector<int> badLines; // 1-based; only the first maxListedBadLines of them
        int64_t badLineCount = 0;  // all of them
    };
    // Whatever a journal holds, the line numbers kept of it stay few.
    static constexpr size_t maxListedBadLines = 100;
    // Which parsed lines are worth holding; the rest are dropped as they are read.
    using Keep = std::function<bool(const Json&)>;

    // Opens for appending, creating the file when absent; throws RecorderIOError "open journal: ...".
    explicit Journal(std::filesystem::path url, FileOps& ops = FileOps::system());
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One compact line; durable appends are synced before returning. Throws JsonError (nothing written)
    // or RecorderIOError.
    void append(const Json& event, bool durable);

    // Ends a last line that was cut short, durably, so that the next append starts a line of its own.
    // Throws RecorderIOError.
    void endTornLine();

    // Line by line, up to maxJournalBytes, holding the objects keep takes (all without it). Throws
    // RecorderIOError when the file cannot be read.
    static Contents read(const std::filesystem::path& url, FileOps& ops = FileOps::system(), const Keep& keep = {});
    static Contents read(RegularFile& file, const Keep& keep = {});
    // Each line in order, without its line feed; the last one is what follows the last line feed, empty
    // when the file ends with one. Up to maxJournalBytes; throws RecorderIOError.
    static void forEachLine(RegularFile& file, const std::function<void(std::string_view line, bool last)>& take);

    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
    FileOps& ops_;
    int fd_ = -1;
};

// The exclusive flock on <dir>/recording.lock. One thread at a time; released when dropped.
class RecordingLock {
public:
    // Nothing when another open of the lock file holds it (in any process) or it cannot be opened.
    static std::unique_ptr<RecordingLock> take(const std::filesystem::path& dir, FileOps& ops = FileOps::system());
    ~RecordingLock();
    RecordingLock(const RecordingLock&) = delete;
    RecordingLock& operator=(const RecordingLock&) = delete;

    // Unlocks and closes; later calls do nothing.
    void release();
    bool isHeld() const { return fd_ >= 0; }

    static constexpr const char* fileName = "recording.lock";

private:
    RecordingLock(int fd, FileOps& ops) : fd_(fd), ops_(ops) {}
    int fd_;
    FileOps& ops_;
};

class ChunkFile;

// A recording's chunks/ folder. Value type; one thread at a time.
class ChunkStore {
public:
    // Creates dir with its missing parents (new ones private); throws RecorderIOError when it cannot or when
    // dir is a link.
    explicit ChunkStore(std::filesystem::path dir, FileOps& ops = FileOps::system());

    // "<track>-%06d.ogg"
    static std::string fileName(TrackID track, int64_t seq);
    std::filesystem::path finalURL(TrackID track, int64_t seq) const;
    // A new temporary ".open-<track>-<uuid>.ogg.tmp"; throws RecorderIOError. Made in the folder that dir
    // names now, never through a link.
    std::unique_ptr<ChunkFile> open(TrackID track) const;
    // Lower-case hexadecimal SHA-256 of a whole file of at most maxChunkBytes; throws RecorderIOError when it
    // cannot be read.
    static std::string sha256(const std::filesystem::path& file);
    // Committed chunk names, sorted; an unreadable folder gives none.
    std::vector<std::string> committed() const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    FileOps* ops_;
};

// One chunk file being written; open until committed or abandoned. One thread at a time.
// Dropping it closes the file and deletes nothing. The temporary stays in the folder it was made in.
class ChunkFile {
public:
    struct Committed {
        int64_t bytes = 0;
        std::string sha256;
    };

    // Creates tmpURL exclusively, never through a link; throws RecorderIOError "open <name>: ...".
    explicit ChunkFile(std::filesystem::path tmpURL, FileOps& ops = FileOps::system());
    ChunkFile(Folder folder, const std::string& tmpName, FileOps& ops = FileOps::system());
    ~ChunkFile();
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    // The hash and the count grow only when the whole write succeeded.
    void write(ByteView data);
    // Syncs, closes and renames to finalURL without ever replacing an existing file; the final folder is
    // opened afresh and never through a link. On failure the temporary stays, closed, and commit may be
    // called again: the retry first checks that the file still holds what was written.
    Committed commit(const std::filesystem::path& finalURL);
    // Closes and deletes the temporary.
    void abandon();
    // The bytes of the whole writes so far, read back from the file. Throws RecorderIOError.
    Bytes contents() const;
    // Makes the file hold exactly data, which must be the file's contents up to changes near their end
    // (a torn tail cut, a last page rewritten): rewrites from the first byte that differs, cuts the rest
    // and takes data as what was written. Throws RecorderIOError "write <name>: ...".
    void replaceContents(ByteView data);

    const std::filesystem::path& tmpURL() const { return tmpURL_; }
    int64_t bytes() const { return bytes_; }

private:
    void verifyWritten(const std::string& what) const;

    Folder folder_;
    std::string tmpName_;
    std::filesystem::path tmpURL_;
    FileOps& ops_;
    int fd_ = -1;
    bool closed_ = false; // a commit failed after closing; a retry checks the file first
    bool done_ = false;   // committed or abandoned
    std::unique_ptr<Sha256> hasher_ = std::make_unique<Sha256>();
    std::string sha256_;  // of everything written, once closed
    int64_t bytes_ = 0;
};

} // namespace morvaglint::recorder
