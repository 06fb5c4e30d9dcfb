/*
 * Tests FileIO. atomicWrite writes through a temporary beside the target and then renames it;
 * failures are injected through a FileOps subclass. The tests also cover atomicCreate,
 * absolutePath, randomUUID, readOwnFile and appendOwnFile. readOwnFile reads only a regular file
 * reached without links below a root, within a byte limit. appendOwnFile opens for append without
 * following a link or blocking on a FIFO, and can replace such a file. The checks look at final
 * contents, error descriptions and codes, file modes, and the absence of leftover temporaries.
 */
#include "app/kit/support/FileIO.h"

#include "kit/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

namespace {

// The system's calls, with hooks that can fail one of them or look at the temporary file.
struct HookedOps : FileOps {
    // Sees the temporary before the real rename. A nonzero return fails the rename without
    // performing it.
    std::function<int(const char*, const char*)> onRename;
    // A nonzero value is the errno that the matching call fails with.
    int failWrite = 0, failFsync = 0;
    ssize_t write(int fd, const void* data, size_t size) override {
        // The comma expression sets errno and returns -1, as a failing system call does.
        if (failWrite) return errno = failWrite, -1;
        return FileOps::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (failFsync) return errno = failFsync, -1;
        return FileOps::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (onRename) {
            int r = onRename(from, to);
            if (r != 0) return r;
        }
        return FileOps::rename(from, to);
    }
};

std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Sorted, so the listing can be compared to a fixed vector.
    std::sort(out.begin(), out.end());
    return out;
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits, and drops the file-type bits.
    return st.st_mode & 07777;
}

class UmaskScope {
public:
    // Sets the process-wide umask for the scope and restores the previous one on destruction.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(FileIO, AtomicWriteCreatesParentsReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir / "a/b/state.json";
    FileIO::atomicWrite("first version, longer", target);
    // The shorter second write must leave nothing of the longer first one.
    FileIO::atomicWrite("second", target);
    EXPECT_EQ(FileIO::readFile(target), "second");
    // Only the target remains; no temporary is left beside it.
    EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(FileIO, TemporaryIsNamedBesideTheTargetAndCreatedWithTheRequestedMode) {
    TempDir dir;
    // With a zero umask, created modes equal the requested mode, and the default becomes 0666.
    UmaskScope umask(0);
    struct Case { std::optional<mode_t> mode; mode_t expected; };
    for (const Case& c : {Case{0600, 0600}, Case{std::nullopt, 0666}}) {
        HookedOps ops;
        std::string tempName;
        mode_t tempMode = 0;
        // Records the temporary's name and mode, then returns 0 so the real rename goes ahead.
        ops.onRename = [&](const char* from, const char*) {
            tempName = std::filesystem::path(from).filename().string();
            tempMode = modeOf(from);
            return 0;
        };
        FileIO::atomicWrite("secret", dir / "token", c.mode, ops);
        // The temporary is named with a dot, the target's name, 8 uppercase hex digits and .tmp.
        EXPECT_TRUE(std::regex_match(tempName, std::regex(R"(\.token\.[0-9A-F]{8}\.tmp)"))) << tempName;
        EXPECT_EQ(tempMode, c.expected);
        EXPECT_EQ(modeOf(dir / "token"), c.expected);
    }
}

TEST(FileIO, FailuresLeaveTheTargetAndNoTemporaryBehind) {
    struct Case { const char* name; int write, fsync, rename; std::string message; };
    // A failed fsync is reported under "write", like a failed write; only a rename failure is
    // reported as "rename".
    const Case cases[] = {
        {"write", ENOSPC, 0, 0, "write t.json: No space left on device"},
        {"fsync", 0, EIO, 0, "write t.json: Input/output error"},
        {"rename", 0, 0, EXDEV, "rename t.json: Invalid cross-device link"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FileIO::atomicWrite("old", dir / "t.json");
        HookedOps ops;
        ops.failWrite = c.write;
        ops.failFsync = c.fsync;
        if (c.rename) ops.onRename = [&](const char*, const char*) { return errno = c.rename, -1; };
        try {
            FileIO::atomicWrite("new", dir / "t.json", std::nullopt, ops);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const FileIOError& e) {
            EXPECT_EQ(e.description(), c.message);
        }
        // After each failure the old content survives and the temporary has been removed.
        EXPECT_EQ(FileIO::readFile(dir / "t.json"), "old") << c.name;
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"t.json"}) << c.name;
    }
}

TEST(FileIO, RealRenameFailureOverAFolderNamesTheTarget) {
    TempDir dir;
    std::filesystem::create_directories(dir / "target/inside");
    try {
        // The real rename of a file onto a non-empty folder fails with EISDIR.
        FileIO::atomicWrite("x", dir / "target");
        FAIL() << "renaming over a folder succeeded";
    } catch (const FileIOError& e) {
        EXPECT_EQ(e.description(), "rename target: Is a directory");
    }
    // The temporary is removed even after a real rename failure.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

TEST(FileIO, AtomicCreateNeverReplaces) {
    TempDir dir;
    EXPECT_TRUE(FileIO::atomicCreate("one", dir / "id.json"));
    // An existing file makes atomicCreate return false and keep the first content.
    EXPECT_FALSE(FileIO::atomicCreate("two", dir / "id.json"));
    EXPECT_EQ(FileIO::readFile(dir / "id.json"), "one");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"id.json"});
}

TEST(FileIO, AbsolutePathExpandsTildeAndAnchorsRelativePaths) {
    const std::filesystem::path home = "/home/u";
    EXPECT_EQ(FileIO::absolutePath("~", home), "/home/u");
    EXPECT_EQ(FileIO::absolutePath("~/data", home), "/home/u/data");
    EXPECT_EQ(FileIO::absolutePath("/srv/x", home), "/srv/x");
    EXPECT_EQ(FileIO::absolutePath("rel/x", home), std::filesystem::current_path() / "rel/x");
    // Only "~" alone or "~/" is expanded. "~other" is treated as a relative path under the current
    // directory.
    EXPECT_EQ(FileIO::absolutePath("~other", home), std::filesystem::current_path() / "~other");
}

TEST(FileIO, RandomUUIDIsVersion4UpperCase) {
    // The version nibble must be 4 and the variant digit 8 to B, in uppercase hex.
    std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    auto a = randomUUID(), b = randomUUID();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(FileIO, ReadOwnFileTakesOnlyARegularFileBelowTheRootWithinItsLimit) {
    using Status = FileIO::OwnFile::Status;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& root)> plant; // makes root/rec/chunks/a.ogg (or not)
        std::string relative;
        Status status;
    };
    auto write = [](const std::filesystem::path& path, const std::string& bytes) { FileIO::atomicWrite(bytes, path); };
    const std::string file = "rec/chunks/a.ogg";
    // With a limit of 16, a 16-byte file is read and a 17-byte one is too large. A link at the
    // leaf or at any folder on the way, a folder, "..", or an absolute path all report notRegular.
    const std::vector<Case> cases = {
        {"a regular file", [&](auto& root) { write(root / file, "12345678"); }, file, Status::read},
        {"a file of exactly the limit", [&](auto& root) { write(root / file, std::string(16, 'x')); }, file,
         Status::read},
        {"an empty file", [&](auto& root) { write(root / file, ""); }, file, Status::read},
        {"nothing there", [&](auto& root) { std::filesystem::create_directories(root / "rec/chunks"); }, file,
         Status::missing},
        {"no folder either", [&](auto&) {}, file, Status::missing},
        {"one byte over the limit", [&](auto& root) { write(root / file, std::string(17, 'x')); }, file,
         Status::tooLarge},
        {"a FIFO",
         [&](auto& root) {
             std::filesystem::create_directories(root / "rec/chunks");
             ASSERT_EQ(::mkfifo((root / file).c_str(), 0600), 0);
         },
         file, Status::notRegular},
        {"a link to a device",
         [&](auto& root) {
             std::filesystem::create_directories(root / "rec/chunks");
             std::filesystem::create_symlink("/dev/zero", root / file);
         },
         file, Status::notRegular},
        {"a link to a regular file",
         [&](auto& root) {
             write(root / "outside", "12345678");
             std::filesystem::create_directories(root / "rec/chunks");
             std::filesystem::create_symlink(root / "outside", root / file);
         },
         file, Status::notRegular},
        {"a folder on the way is a link",
         [&](auto& root) {
             write(root / "elsewhere/a.ogg", "12345678");
             std::filesystem::create_directories(root / "rec");
             std::filesystem::create_directory_symlink(root / "elsewhere", root / "rec/chunks");
         },
         file, Status::notRegular},
        {"the first folder is a link",
         [&](auto& root) {
             write(root / "elsewhere/chunks/a.ogg", "12345678");
             std::filesystem::create_directory_symlink(root / "elsewhere", root / "rec");
         },
         file, Status::notRegular},
        {"a folder", [&](auto& root) { std::filesystem::create_directories(root / file); }, file, Status::notRegular},
        {"a way up", [&](auto& root) { write(root / "x", "12345678"); }, "rec/../x", Status::notRegular},
        {"an absolute path", [&](auto& root) { write(root / "x", "12345678"); }, "/etc/hostname", Status::notRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto root = dir / "root";
        std::filesystem::create_directories(root);
        c.plant(root);
        const auto got = FileIO::readOwnFile(root, c.relative, 16);
        // reason takes the same limit, so its text can name the limit.
        EXPECT_EQ(got.status, c.status) << got.reason(16);
        if (c.status != Status::read) {
            // Every outcome other than read carries no bytes.
            EXPECT_TRUE(got.bytes.empty());
        }
    }
    TempDir dir;
    FileIO::atomicWrite("abc", dir / "f");
    EXPECT_EQ(FileIO::readOwnFile(dir.path(), "f", 16).bytes, "abc");
    EXPECT_EQ(FileIO::readOwnFile(dir.path(), "f", 2).reason(2), "larger than 2 bytes");
    ::mkfifo((dir / "p").c_str(), 0600);
    EXPECT_EQ(FileIO::readOwnFile(dir.path(), "p", 2).reason(2), "not a regular file");
}

TEST(FileIO, AppendOwnFileOpensOnlyARegularFileAndNeverWaits) {
    enum class Then { appends, refused, replaced };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& outside)> plant;
        bool replaceOther;
        Then then;
        int code; // refused: the error's code
    };
    auto fifo = [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
    auto link = [](const auto& file, const auto& outside) { std::filesystem::create_symlink(outside, file); };
    auto folder = [](const auto& file, const auto&) { std::filesystem::create_directory(file); };
    auto device = [](const auto& file, const auto&) { std::filesystem::create_symlink("/dev/null", file); };
    // A FIFO is refused with ENXIO and a link with ELOOP, whatever it points to. With
    // replaceOther, a FIFO or a link is replaced by a new file, but a folder is still refused.
    const std::vector<Case> cases = {
        {"nothing there", [](const auto&, const auto&) {}, false, Then::appends, 0},
        {"a regular file", [](const auto& file, const auto&) { FileIO::atomicWrite("old\n", file); }, false,
         Then::appends, 0},
        {"a FIFO", fifo, false, Then::refused, ENXIO},
        {"a link to a file elsewhere", link, false, Then::refused, ELOOP},
        {"a link to a device", device, false, Then::refused, ELOOP},
        {"a folder", folder, false, Then::refused, EISDIR},
        {"a FIFO, replaced", fifo, true, Then::replaced, 0},
        {"a link, replaced", link, true, Then::replaced, 0},
        {"a folder stays", folder, true, Then::refused, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "app.log";
        FileIO::atomicWrite("elsewhere\n", dir / "outside");
        c.plant(file, dir / "outside");
        // symlink_status does not follow links, so a link counts as existing even if its target is
        // missing.
        const bool existed = std::filesystem::exists(std::filesystem::symlink_status(file));
        // The content before the append, which is empty when nothing was there or the file is
        // refused.
        const std::string before = FileIO::readOwnFile(file, 64).bytes;
        // The open must return promptly; one that waited for a FIFO reader would fail this.
        bool prompt = test::returnsPromptly({file}, [&] {
            try {
                const Descriptor fd = FileIO::appendOwnFile(file, {.replaceOther = c.replaceOther});
                ASSERT_NE(c.then, Then::refused);
                ASSERT_EQ(::write(fd.get(), "line\n", 5), 5);
            } catch (const FileIOError& error) {
                EXPECT_EQ(c.then, Then::refused) << error.description();
                EXPECT_EQ(error.code, c.code);
                // Every refusal gives the same description, whatever its errno.
                EXPECT_EQ(error.description(), "open app.log: not a regular file");
            }
        });
        EXPECT_TRUE(prompt);
        EXPECT_EQ(FileIO::readFile(dir / "outside"), "elsewhere\n") << "nothing written through a link";
        if (c.then == Then::appends) {
            EXPECT_EQ(FileIO::readFile(file), before + "line\n");
            if (!existed) {
                // A file created by the append gets mode 0600.
                EXPECT_EQ(modeOf(file), 0600u);
            }
        } else if (c.then == Then::replaced) {
            EXPECT_EQ(FileIO::readOwnFile(file, 64).bytes, "line\n");
        }
    }

    TempDir dir;
    const auto file = dir / "journal";
    try {
        (void)FileIO::appendOwnFile(file, {.create = false});
        ADD_FAILURE() << "a missing file is not made";
    } catch (const FileIOError& error) {
        EXPECT_EQ(error.code, ENOENT);
    }
    FileIO::atomicWrite("old\n", file);
    {
        // truncate empties the existing file before the write, so only "new" remains.
        const Descriptor fd = FileIO::appendOwnFile(file, {.truncate = true});
        ASSERT_EQ(::write(fd.get(), "new\n", 4), 4);
    }
    EXPECT_EQ(FileIO::readFile(file), "new\n");
}
