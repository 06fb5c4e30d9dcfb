#pragma once
// File operations that log every call and fail chosen ones with a chosen errno.
#include "recorder/core/Storage.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvaglint::recorder::testing {

class FaultyFileOps : public FileOps {
public:
    // Fails calls of op ("open", "write", "pwrite", "read", "pread", "stat", "fstat", "fcntl", "fsync", "close",
    // "rename", "renameNoReplace", "link", "unlink", "flock", "ftruncate"; an empty op is any of them) on a
    // file whose name contains nameContains, after skipping `after` such calls. The calls on a name inside an opened folder count as their plain
    // kind ("open", "renameNoReplace", "link", "unlink").
    struct Fault {
        std::string op;
        std::string nameContains;
        int error = EIO;
        int after = 0;
        bool once = false;
    };

    void fail(Fault fault) { faults_.push_back(std::move(fault)); }
    // Writes as the kernel may legally do them: in turn one is interrupted (EINTR), the next writes half of
    // what it was asked (at least one byte), the next all of it.
    void choppyWrites(bool on) { choppy_ = on; }
    void clear() { faults_.clear(); }
    // "op name" per call in order; renames and links as "op from -> to"; names are last path components.
    const std::vector<std::string>& log() const { return log_; }
    // Calls failed on purpose so far.
    int failures() const { return failures_; }

    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        if (failing("open", name(path))) return -1;
        int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) names_[fd] = name(path);
        return fd;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        if (failing("write", names_[fd])) return -1;
        if (choppy_ && size > 0) {
            // Interrupted, then cut short, then whole: every retry branch of a write loop, in few calls.
            choppyStep_ = (choppyStep_ + 1) % 3;
            if (choppyStep_ == 1) {
                errno = EINTR;
                return -1;
            }
            if (choppyStep_ == 2) size = std::max<size_t>(size / 2, 1);
        }
        return FileOps::write(fd, data, size);
    }
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        if (failing("pwrite", names_[fd])) return -1;
        return FileOps::pwrite(fd, data, size, offset);
    }
    ssize_t read(int fd, void* data, size_t size) override {
        return failing("read", names_[fd]) ? -1 : FileOps::read(fd, data, size);
    }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        return failing("pread", names_[fd]) ? -1 : FileOps::pread(fd, data, size, offset);
    }
    int statNoFollowAt(int dirFD, const std::filesystem::path& path, struct stat& status) override {
        return failing("stat", name(path)) ? -1 : FileOps::statNoFollowAt(dirFD, path, status);
    }
    int fstat(int fd, struct stat& status) override {
        return failing("fstat", names_[fd]) ? -1 : FileOps::fstat(fd, status);
    }
    int fcntl(int fd, int command, int argument) override {
        return failing("fcntl", names_[fd]) ? -1 : FileOps::fcntl(fd, command, argument);
    }
    int openAt(int dirFD, const std::filesystem::path& path, int flags, mode_t mode) override {
        if (failing("open", name(path))) return -1;
        int fd = FileOps::openAt(dirFD, path, flags, mode);
        if (fd >= 0) names_[fd] = name(path);
        return fd;
    }
    int renameNoReplaceAt(int fromDirFD, const std::filesystem::path& from, int toDirFD,
                          const std::filesystem::path& to) override {
        return failing("renameNoReplace", name(from) + " -> " + name(to))
                   ? -1
                   : FileOps::renameNoReplaceAt(fromDirFD, from, toDirFD, to);
    }
    int linkAt(int fromDirFD, const std::filesystem::path& from, int toDirFD,
               const std::filesystem::path& to) override {
        return failing("link", name(from) + " -> " + name(to)) ? -1 : FileOps::linkAt(fromDirFD, from, toDirFD, to);
    }
    int unlinkAt(int dirFD, const std::filesystem::path& path) override {
        return failing("unlink", name(path)) ? -1 : FileOps::unlinkAt(dirFD, path);
    }
    int fsync(int fd) override { return failing("fsync", names_[fd]) ? -1 : FileOps::fsync(fd); }
    int close(int fd) override {
        std::string n = names_[fd];
        names_.erase(fd);
        if (failing("close", n)) {
            FileOps::close(fd);
            return -1;
        }
        return FileOps::close(fd);
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return failing("rename", name(from) + " -> " + name(to)) ? -1 : FileOps::rename(from, to);
    }
    int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return failing("renameNoReplace", name(from) + " -> " + name(to)) ? -1 : FileOps::renameNoReplace(from, to);
    }
    int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return failing("link", name(from) + " -> " + name(to)) ? -1 : FileOps::link(from, to);
    }
    int unlink(const std::filesystem::path& path) override {
        return failing("unlink", name(path)) ? -1 : FileOps::unlink(path);
    }
    int flock(int fd, int operation) override { return failing("flock", names_[fd]) ? -1 : FileOps::flock(fd, operation); }
    int ftruncate(int fd, off_t length) override {
        return failing("ftruncate", names_[fd]) ? -1 : FileOps::ftruncate(fd, length);
    }

private:
    static std::string name(const std::filesystem::path& p) { return p.filename().string(); }

    bool failing(const std::string& op, const std::string& subject) {
        log_.push_back(op + " " + subject);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if ((!it->op.empty() && it->op != op) || subject.find(it->nameContains) == std::string::npos) continue;
            if (it->after > 0) {
                --it->after;
                continue;
            }
            int error = it->error;
            if (it->once) faults_.erase(it);
            errno = error;
            ++failures_;
            return true;
        }
        return false;
    }

    std::vector<Fault> faults_;
    std::vector<std::string> log_;
    int failures_ = 0;
    bool choppy_ = false;
    int choppyStep_ = 0;
    std::map<int, std::string> names_;
};

} // namespace morvaglint::recorder::testing
