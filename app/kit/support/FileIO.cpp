/*
 * Wraps the system calls behind an overridable FileOps so that writes and reads can be driven into
 * failure, and builds the file operations on top of it. A replacement goes through writeTemporary,
 * which creates an exclusive hidden file beside the target, fills it and fsyncs it. atomicWrite
 * then renames that file over the target, while atomicCreate moves it into place only if the name
 * is free; each then syncs the folder. Reading the application's own files walks the path one
 * component at a time from an opened root with openat, refusing links, special files and anything
 * past a byte limit, and appendOwnFile applies the same checks to a file opened for appending.
 * Path expansion and the random UUIDs that name the temporary files live here too.
 */
#include "app/kit/support/FileIO.h"

#include "app/kit/support/Log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace morvaglint::app {

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileOps::openAt(int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
}
ssize_t FileOps::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::renameNoReplace(const char* from, const char* to) {
    // renameat2 fails with EEXIST when the name is taken; only EINVAL or ENOSYS, meaning the flag
    // or the call is unsupported, fall through to the link path, and every other error returns -1
    // with errno kept.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // Filesystems without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& FileOps::system() {
    // One shared instance, built on first use, is the default for every function taking FileOps&;
    // the class has no fields.
    static FileOps ops;
    return ops;
}

namespace FileIO {

namespace {

std::string errnoText(int code) { return std::strerror(code); }

// The message names only the last path component, e.g. "write" on /a/b/c gives "write c: "
// followed by the system text.
[[noreturn]] void fail(int code, const std::string& what, const std::filesystem::path& path) {
    throw FileIOError(code, what + " " + path.filename().string() + ": " + errnoText(code));
}

void createParent(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    // A bare name lies in the current directory and needs no folder; create_directories also
    // reports no error when the folders already exist.
    if (parent.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw FileIOError(ec.value(), "create folder " + parent.string() + ": " + ec.message());
}

// Flushes the folder's entries so that the rename itself survives a crash; a bare name syncs the
// current directory.
void syncFolder(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd); // a folder that cannot be synced is no error of the write
    ::close(fd);
}

// Writes `data` into a fresh temporary file beside `target` and returns its path; throws, leaving
// nothing behind, when any step fails.
std::filesystem::path writeTemporary(std::string_view data, const std::filesystem::path& target,
                                     std::optional<mode_t> mode, FileOps& ops) {
    createParent(target);
    const std::string name = target.filename().string();
    std::filesystem::path temp;
    int fd = -1;
    // Up to eight random names are tried; only EEXIST moves on to the next name, and any other
    // open error throws at once, while O_EXCL keeps an existing file from being reused.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // A target "state.json" gives a name such as ".state.json.1A2B3C4D.tmp", from the first
        // eight characters of a UUID.
        temp = target.parent_path() / ("." + name + "." + randomUUID().substr(0, 8) + ".tmp");
        fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
        if (fd < 0 && errno != EEXIST) fail(errno, "create", temp);
    }
    // All eight names were taken: reported as EEXIST with the last name tried.
    if (fd < 0) fail(EEXIST, "create", temp);

    // Every later failure closes the descriptor and removes the temporary before throwing, so no
    // partial file stays; the error names the target, not the temporary.
    auto abandon = [&](int code, const char* what) {
        ops.close(fd);
        ops.unlink(temp.c_str());
        fail(code, what, target);
    };
    // The umask may take bits away; an explicit mode is meant exactly.
    if (mode && ::fchmod(fd, *mode) != 0) abandon(errno, "chmod");
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes where it stopped and retries on
    // EINTR; empty data skips the loop and leaves an empty file.
    while (done < data.size()) {
        ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno, "write");
        }
        done += static_cast<size_t>(n);
    }
    // A failed fsync is how Linux reports a lost write: the write failed.
    if (ops.fsync(fd) != 0) abandon(errno, "write");
    // A failed close leaves no descriptor to close, so only the file is removed; errno is saved
    // first because unlink may overwrite it.
    if (ops.close(fd) != 0) {
        int code = errno;
        ops.unlink(temp.c_str());
        fail(code, "write", target);
    }
    return temp;
}

} // namespace

void atomicWrite(std::string_view data, const std::filesystem::path& target, std::optional<mode_t> mode,
                 FileOps& ops) {
    auto temp = writeTemporary(data, target, mode, ops);
    // rename replaces the target in one step, so the name holds either the old contents or the
    // new; on failure the temporary is removed and the target is left as it was.
    if (ops.rename(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        const std::string text = errnoText(code); // taken before the removal can change errno
        ops.unlink(temp.c_str());
        throw FileIOError(code, "rename " + target.filename().string() + ": " + text);
    }
    // Only after a successful rename is the folder synced, making the new entry durable.
    syncFolder(target);
}

bool atomicCreate(std::string_view data, const std::filesystem::path& target, std::optional<mode_t> mode,
                  FileOps& ops) {
    auto temp = writeTemporary(data, target, mode, ops);
    if (ops.renameNoReplace(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        const std::string text = errnoText(code);
        ops.unlink(temp.c_str());
        // An existing target is no error here: the temporary is already removed, and false leaves
        // the existing file untouched.
        if (code == EEXIST) return false;
        throw FileIOError(code, "rename " + target.filename().string() + ": " + text);
    }
    syncFolder(target);
    return true;
}

// Reads in 64 KiB blocks until read returns 0; a failed open, or a read error other than EINTR,
// gives nothing rather than a partial file, and the descriptor is closed on both paths.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string OwnFile::reason(size_t limit) const {
    // failed falls out of the switch to the system text for code; limit is used only for tooLarge,
    // e.g. 4096 gives "larger than 4096 bytes".
    switch (status) {
    case Status::read:
        return "read";
    case Status::missing:
        return "missing";
    case Status::notRegular:
        return "not a regular file";
    case Status::tooLarge:
        return "larger than " + std::to_string(limit) + " bytes";
    case Status::failed:
        break;
    }
    return errnoText(code);
}

OwnFile readOwnFile(const std::filesystem::path& root, const std::filesystem::path& relative, size_t limit,
                    FileOps& ops) {
    OwnFile out;
    // Every early return goes through here, so bytes is empty unless status is read, and code is 0
    // wherever the caller passes none.
    auto ended = [&](OwnFile::Status status, int code = 0) {
        out.status = status;
        out.code = code;
        out.bytes.clear();
        return out;
    };
    // A link met on the way (ELOOP, or ENOTDIR when it stands for a folder) is not a file of ours.
    auto refused = [&](int code) {
        if (code == ENOENT) return ended(OwnFile::Status::missing, code);
        if (code == ELOOP || code == ENOTDIR) return ended(OwnFile::Status::notRegular, code);
        return ended(OwnFile::Status::failed, code);
    };

    // Each component is checked before anything is opened: an empty part is skipped, while ".",
    // ".." or a root "/" refuses the whole path, e.g. "a/../b" gives notRegular with EINVAL.
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty()) continue;
        if (name == "." || name == ".." || name == "/") return ended(OwnFile::Status::notRegular, EINVAL);
        parts.push_back(name);
    }
    if (parts.empty()) return ended(OwnFile::Status::notRegular, EINVAL);

    // root itself is opened following links; an empty root means the current directory.
    int folder = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return refused(errno);
    auto current = std::make_unique<Descriptor>(folder);
    // Each folder except the last part is opened relative to the previous one with O_NOFOLLOW, so
    // a link on the way fails instead of being followed; replacing the unique_ptr destroys the
    // previous Descriptor, which closes its folder.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(current->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return refused(errno);
        current = std::make_unique<Descriptor>(next);
    }
    // Looked at before opening, so a device is never opened; checked again on the open descriptor.
    struct stat info {};
    if (::fstatat(current->get(), parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return refused(errno);
    if (!S_ISREG(info.st_mode)) return ended(OwnFile::Status::notRegular);
    if (static_cast<uint64_t>(info.st_size) > limit) return ended(OwnFile::Status::tooLarge);
    // O_NONBLOCK keeps the open from waiting if a FIFO replaced the file after the fstatat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ops.openAt(current->get(), parts.back().c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return refused(errno);
    Descriptor file(fd);
    // The name may hold something else by now, so the descriptor itself is checked again.
    if (::fstat(fd, &info) != 0) return ended(OwnFile::Status::failed, errno);
    if (!S_ISREG(info.st_mode)) return ended(OwnFile::Status::notRegular);
    if (static_cast<uint64_t>(info.st_size) > limit) return ended(OwnFile::Status::tooLarge);

    // The buffer is one byte larger than the expected size, so growth shows as a full buffer: with
    // limit 100 and size 40 it holds 41, and a full read grows it to 82 and then to 101; filling
    // 101 bytes exceeds the limit and gives tooLarge.
    out.bytes.resize(std::min<size_t>(static_cast<size_t>(info.st_size), limit) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out.bytes.size()) {
            // Grown since it was looked at: read on only as far as the limit allows.
            if (got > limit) return ended(OwnFile::Status::tooLarge);
            out.bytes.resize(std::min(got * 2, limit + 1));
        }
        const ssize_t n = ops.read(fd, out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ended(OwnFile::Status::failed, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return ended(OwnFile::Status::tooLarge);
    // Shrinks to the bytes actually read, e.g. 40 of a 41-byte buffer; a file that shrank since
    // the check is returned at its new length.
    out.bytes.resize(got);
    out.status = OwnFile::Status::read;
    return out;
}

OwnFile readOwnFile(const std::filesystem::path& file, size_t limit) {
    return readOwnFile(file.parent_path(), file.filename(), limit);
}

std::optional<std::string> readOwnFileOrLog(const std::filesystem::path& file, size_t limit, std::string_view what) {
    auto read = readOwnFile(file, limit);
    if (read.ok()) return std::move(read.bytes);
    if (read.status != OwnFile::Status::missing)
        log(std::string(what) + ": " + file.filename().string() + " not read (" + read.reason(limit) + ")");
    return std::nullopt;
}

namespace {

// The errno that stands for what a name holds when it is not a regular file.
int notRegularCode(mode_t mode) {
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return ENXIO;
}

[[noreturn]] void notRegular(int code, const std::filesystem::path& file) {
    throw FileIOError(code, "open " + file.filename().string() + ": not a regular file");
}

} // namespace

Descriptor appendOwnFile(const std::filesystem::path& file, const AppendOptions& options, FileOps& ops) {
    const std::string name = file.filename().string();
    // A name that is empty, ".", or ".." names no file of its own and is refused with EINVAL
    // before any system call.
    if (name.empty() || name == "." || name == "..") fail(EINVAL, "open", file);
    // O_NOFOLLOW makes a link at the name fail with ELOOP, and O_NONBLOCK makes a FIFO without a
    // reader fail with ENXIO; the loop treats both as refusals.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (options.create) flags |= O_CREAT;
    // At most once something else is removed from the name; what stands there again is refused.
    bool replaced = false;
    // refuse either throws or removes the name and returns, after which the loop starts again from
    // lstat; since unlink cannot remove a folder, a folder is always refused.
    auto refuse = [&](int code) {
        if (!options.replaceOther || replaced || ::unlink(file.c_str()) != 0) notRegular(code, file);
        replaced = true;
        log("files: " + name + " was not a regular file (" + std::strerror(code) + ") — replaced by a new one");
    };
    for (;;) {
        // Looked at first, so that a FIFO's reader or a device never sees an open of ours.
        struct stat info {};
        // An lstat failure such as ENOENT for a missing file is not an error here; the open
        // decides.
        if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            refuse(notRegularCode(info.st_mode));
            continue;
        }
        const int fd = ops.open(file.c_str(), flags, options.mode);
        if (fd < 0) {
            const int code = errno;
            // A link or a FIFO put there since it was looked at.
            if (code == ELOOP || code == ENXIO) {
                refuse(code);
                continue;
            }
            fail(code, "open", file);
        }
        if (::fstat(fd, &info) != 0) {
            const int code = errno;
            ops.close(fd);
            fail(code, "open", file);
        }
        // Something other than a regular file that was swapped in after the lstat is closed and
        // refused.
        if (!S_ISREG(info.st_mode)) {
            ops.close(fd);
            refuse(notRegularCode(info.st_mode));
            continue;
        }
        // Owned from here, so a throwing ftruncate still closes the descriptor.
        Descriptor out(fd);
        // A regular file never waits anyway; the flag goes so that writes behave as they always have.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Truncating only now means nothing is emptied until the descriptor is known to be a
        // regular file.
        if (options.truncate && ::ftruncate(fd, 0) != 0) fail(errno, "truncate", file);
        return out;
    }
}

std::filesystem::path absolutePath(std::string_view text, const std::filesystem::path& home) {
    std::filesystem::path path;
    // Only "~" alone or a leading "~/" is expanded, e.g. "~/notes" with home /h gives /h/notes;
    // "~user" stays a relative name and is made absolute below.
    if (text == "~")
        path = home;
    else if (text.starts_with("~/"))
        path = home / std::string(text.substr(2));
    else
        path = std::string(text);
    if (path.is_relative()) {
        std::error_code ec;
        path = std::filesystem::absolute(path, ec);
    }
    return path;
}

} // namespace FileIO

bool isLowerCaseUUID(std::string_view text) {
    // Positions 8, 13, 18 and 23 must be dashes and every other position a lower-case hex digit,
    // so upper-case letters, braces or a missing dash all fail.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string randomUUID() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may fill fewer than the 16 bytes asked or be interrupted, so it is called until
    // all are filled; any other error throws system_error.
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to the variant 10, leaving the
    // other 122 bits random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 36 characters plus the terminator; %02X writes upper-case hex.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace morvaglint::app
