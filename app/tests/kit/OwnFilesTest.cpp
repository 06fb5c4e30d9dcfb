// The application's own files (settings, token, device identity, installed build, log, upload journal) when
// something else stands at their names: a FIFO, a link to a file elsewhere, a folder, a file too large.
// Nothing may wait, follow the link or grow without bound; each goes on as with an unreadable file.
#include "app/kit/service/DeviceIdentity.h"
#include "app/kit/service/TokenStore.h"
#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/UserDefaults.h"
#include "app/kit/update/InstalledBuild.h"
#include "app/kit/upload/UploadJournal.h"
#include "kit/TestSupport.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using morvaglint::app::test::returnsPromptly;
using morvaglint::app::test::TempDir;

namespace {

enum class Plant { fifo, link, folder, huge };

const char* nameOf(Plant plant) {
    switch (plant) {
    case Plant::fifo:
        return "a FIFO";
    case Plant::link:
        return "a link to a file elsewhere";
    case Plant::folder:
        return "a folder";
    case Plant::huge:
        return "a file too large";
    }
    return "?";
}

bool isRegular(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One file of the application's: where it lives below the test's folder, and a use of it that reads it
// and, where the application would, writes it.
struct OwnFileUse {
    const char* name;
    std::filesystem::path relative;
    std::function<void(const std::filesystem::path& root)> use;
    bool replaces; // a write of its own puts a regular file in place of what was planted (not a folder)
    bool folderToo = false; // goes on with a folder at the name (where a write would replace it, it fails)
};

} // namespace

TEST(OwnFiles, NothingWaitsFollowsALinkOrReadsWithoutBoundWhereAFileOfOursShouldBe) {
    const std::string outside = "someone else's file\n";
    const std::vector<OwnFileUse> owners = {
        {"settings", "config/defaults.json",
         [](const auto& root) {
             FileUserDefaults defaults(root / "config/defaults.json");
             EXPECT_EQ(defaults.value("serverURL"), std::nullopt);
             defaults.set("serverURL", "http://example.test");
             EXPECT_EQ(FileUserDefaults(root / "config/defaults.json").string("serverURL"), "http://example.test");
         },
         true},
        {"token file", "config/token",
         [](const auto& root) {
             FileTokenStore store(root / "config/token");
             EXPECT_EQ(store.load(), std::nullopt);
             store.save("device-token");
             EXPECT_EQ(store.load(), "device-token");
         },
         true},
        {"device identity", "data/device.json",
         [](const auto& root) {
             const std::string id = DeviceIdentity::deviceID(root / "data");
             EXPECT_TRUE(isLowerCaseUUID(id));
             EXPECT_EQ(DeviceIdentity::deviceID(root / "data"), id) << "made anew once, then kept";
         },
         true},
        {"installed build", "install/build-info.json",
         [](const auto& root) { EXPECT_EQ(InstalledBuild::read(root / "install/build-info.json"), std::nullopt); },
         false, true},
        {"log", "data/app/app.log",
         [](const auto& root) {
             AppLog log;
             log.configure(root / "data/app");
             log.log("upload: a line");
         },
         false, true},
        {"upload journal", "data/app/uploads.journal.jsonl",
         [](const auto& root) {
             UploadStore store;
             store.ignored = {"a"};
             {
                 UploadJournal journal(root / "data/app/uploads.json");
                 journal.replay(store, nullptr, 0);
                 journal.commit(store);
                 store.ignored.insert("b");
                 journal.commit(store);
             }
             UploadStore read;
             const std::string state = FileIO::readFile(root / "data/app/uploads.json").value_or("");
             const auto json = parseJson(state);
             ASSERT_TRUE(json);
             read = UploadStore::fromTypedJson(*json);
             UploadJournal(root / "data/app/uploads.json").replay(read, &*json, state.size());
             EXPECT_EQ(read.ignored, (std::set<std::string>{"a", "b"})) << "both commits outlast a restart";
         },
         true, true},
    };
    for (const auto& owner : owners) {
        for (Plant plant : {Plant::fifo, Plant::link, Plant::folder, Plant::huge}) {
            if (plant == Plant::folder && !owner.folderToo) continue;
            SCOPED_TRACE(std::string(owner.name) + ", " + nameOf(plant));
            TempDir dir;
            const auto file = dir / owner.relative.string();
            std::filesystem::create_directories(file.parent_path());
            FileIO::atomicWrite(outside, dir / "elsewhere");
            switch (plant) {
            case Plant::fifo:
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                break;
            case Plant::link:
                std::filesystem::create_symlink(dir / "elsewhere", file);
                break;
            case Plant::folder:
                std::filesystem::create_directory(file);
                break;
            case Plant::huge:
                // Sparse: larger than any of these files may be, without the disk it would take.
                FileIO::atomicWrite("", file);
                std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
                break;
            }
            // Nothing here may wait on the planted FIFO; a fault fails the check, it does not hang the run.
            EXPECT_TRUE(returnsPromptly({file}, [&] { owner.use(dir.path()); }));
            EXPECT_EQ(FileIO::readFile(dir / "elsewhere"), outside) << "nothing written through the link";
            if (owner.replaces && plant != Plant::folder) {
                EXPECT_TRUE(isRegular(file));
            }
        }
    }
}
