#pragma once
// Test helpers of the upload queue: recording folders as the recorder leaves them, and a log reader.
#include "app/kit/support/FileIO.h"
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/Clock.h"
#include "app/kit/service/ServerAPI.h"
#include "app/kit/upload/UploadJournal.h"
#include "app/kit/upload/UploadQueue.h"
#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace morvaglint::app::test {

// A recording folder: manifest.json (manifest.v1) and chunk files whose bytes hash to the manifest's values.
// The queue never looks inside a chunk, so the bytes are random.
class RecordingFolder {
public:
    struct Chunk {
        ChunkKey key;
        std::string data;
        std::string sha256;
    };

    RecordingFolder(std::filesystem::path recordingsDir, std::string id, WallTime startedAt,
                    size_t chunkBytes = 2000)
        : dir_(recordingsDir / id), id_(std::move(id)), startedAt_(startedAt), chunkBytes_(chunkBytes) {
        std::filesystem::create_directories(dir_ / "chunks");
    }

    // Adds `perTrack` chunks to each track, writes their files and an interim manifest (or a final one).
    RecordingFolder& grow(int perTrack, bool final = false) {
        for (const char* track : {"local_mic", "remote_audio"}) {
            int64_t next = 0;
            for (const auto& chunk : chunks_) if (chunk.key.track == track) next = chunk.key.seq + 1;
            for (int i = 0; i < perTrack; ++i) {
                Chunk chunk{ChunkKey{track, next + i}, bytes(), {}};
                chunk.sha256 = sha256Hex(chunk.data);
                FileIO::atomicWrite(chunk.data, dir_ / "chunks" / chunk.key.fileName());
                chunks_.push_back(chunk);
            }
        }
        // Sorted by track, then number, as the recorder writes them.
        std::stable_sort(chunks_.begin(), chunks_.end(), [](const Chunk& a, const Chunk& b) {
            return a.key.track != b.key.track ? a.key.track < b.key.track : a.key.seq < b.key.seq;
        });
        writeManifest(final);
        return *this;
    }

    void writeManifest(bool final, const std::string& endedBy = "user_stop") {
        Json listed = Json::array();
        for (const auto& chunk : chunks_) {
            listed.push_back({{"track", chunk.key.track}, {"seq", chunk.key.seq}, {"sha256", chunk.sha256},
                              {"bytes", chunk.data.size()}, {"t_start", chunk.key.seq * 30.0},
                              {"t_end", chunk.key.seq * 30.0 + 30}});
        }
        Json manifest{{"schema", "manifest.v1"},
                      {"recording_id", id_},
                      {"started_at", ISO::string(startedAt_)},
                      {"final", final},
                      {"duration_s", final ? Json(30.0 * perTrackMax()) : Json(nullptr)},
                      {"tracks", Json::array({{{"id", "local_mic"}}, {{"id", "remote_audio"}}})},
                      {"chunks", listed}};
        if (final) manifest["ended_by"] = endedBy;
        manifest.update(extra_);
        FileIO::atomicWrite(manifest.dump(2), dir_ / "manifest.json");
    }

    // Members merged into every manifest written from now on.
    void setExtra(Json extra) { extra_ = std::move(extra); }

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& id() const { return id_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::filesystem::path chunkFile(const ChunkKey& key) const { return dir_ / "chunks" / key.fileName(); }

private:
    int64_t perTrackMax() const {
        int64_t most = 0;
        for (const auto& chunk : chunks_) most = std::max(most, chunk.key.seq + 1);
        return most;
    }
    std::string bytes() {
        std::string out(chunkBytes_, '\0');
        for (char& c : out) c = static_cast<char>(random_() & 0xFF);
        return out;
    }

    std::filesystem::path dir_;
    std::string id_;
    WallTime startedAt_;
    size_t chunkBytes_;
    std::vector<Chunk> chunks_;
    Json extra_ = Json::object();
    std::mt19937 random_{std::random_device{}()};
};

// A lower-case UUID whose last digits are `n`.
inline std::string recordingID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The lines of the application log written after this object was made (the log is pointed at `dir`).
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir) : file_(dir / "app.log") {
        AppLog::shared().configure(dir);
        start_ = FileIO::readFile(file_).value_or("").size();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(FileIO::readFile(file_).value_or("").substr(start_));
        for (std::string line; std::getline(in, line);) {
            auto blank = line.find(' ');
            out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return out;
    }
    // The lines that contain `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& line : lines()) if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path file_;
    size_t start_ = 0;
};

// The store as a restart finds it (the state file and its journal), in the state file's form.
inline Json storedState(const std::filesystem::path& stateURL) {
    const auto text = FileIO::readFile(stateURL);
    const auto json = text ? parseJson(*text) : std::nullopt;
    UploadStore store = json ? UploadStore::fromTypedJson(*json) : UploadStore{};
    UploadJournal(stateURL).replay(store, json ? &*json : nullptr, text ? text->size() : 0);
    return store.typedJson();
}

// Replaces what is stored, as a hand-edited state file would; the journal goes, as it continues the file
// this one replaces.
inline void writeState(const Json& state, const std::filesystem::path& stateURL) {
    FileIO::atomicWrite(state.dump(), stateURL);
    std::filesystem::remove(UploadJournal::journalURL(stateURL));
}

// A scripted service: answers by "<METHOD> <path>", the path's recording id written "ID", from the first
// matching route; anything else gets a plain 200 {}. Any thread.
struct Routes {
    using Answer = std::function<HTTPResponse(const HTTPRequest&)>;
    static constexpr std::string_view base = "http://service.test";
    std::vector<std::pair<std::regex, Answer>> routes; // set by the test before requests are made
    std::vector<std::string> seen;
    std::mutex lock;

    void on(const std::string& pattern, Answer answer) { routes.emplace_back(std::regex(pattern), std::move(answer)); }
    void on(const std::string& pattern, int64_t status, std::string body = "{}") {
        on(pattern, [=](const HTTPRequest&) { return HTTPResponse{status, body}; });
    }
    std::vector<std::string> requests() {
        std::lock_guard guard(lock);
        return seen;
    }
    HTTPResponse answer(const HTTPRequest& request) {
        std::string path = request.url.substr(base.size());
        path = std::regex_replace(path, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "ID");
        const std::string line = request.method + " " + path;
        {
            std::lock_guard guard(lock);
            seen.push_back(line);
        }
        for (auto& [pattern, answer] : routes) {
            if (std::regex_match(line, pattern)) return answer(request);
        }
        return HTTPResponse{200, "{}"};
    }
};

// A data folder with a queue on a manual clock and a scripted service; the queue's reports are counted.
struct QueueFixture {
    TempDir data;
    std::filesystem::path recordings = data / "recordings";
    std::filesystem::path stateURL = data / "app/uploads.json";
    ManualClock clock;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ServerAPI> api = std::make_shared<ServerAPI>(std::string(Routes::base), "token", transport);
    LogCapture logs{data / "app"};
    std::shared_ptr<Routes> routes = std::make_shared<Routes>();
    std::unique_ptr<UploadQueue> queue;
    int changes = 0;
    std::vector<std::string> ready;

    // Added to the wall clock only: a step of the system's time.
    std::chrono::seconds wallStep{0};
    // What the queue writes its state and reads the recordings through.
    FileOps* ops = &FileOps::system();

    explicit QueueFixture(WallTime start) : clock(start) {
        std::filesystem::create_directories(recordings);
        transport->setHandler([r = routes](const HTTPRequest& request) { return r->answer(request); });
        reopen();
    }
    // A queue made anew from the state file, as after a restart.
    void reopen() {
        queue = std::make_unique<UploadQueue>(
            stateURL, recordings, api, [this] { return clock.now() + wallStep; }, [this] { return clock.uptime(); },
            *ops);
        queue->setHandlers([this](const std::vector<UploadItem>&) { ++changes; },
                           [this](const UploadItem& item) { ready.push_back(item.recordingID); });
        queue->setJitter([] { return 1.0; });
    }
    RecordingFolder folder(int n, WallTime startedAt) { return RecordingFolder(recordings, recordingID(n), startedAt); }
    UploadItem item(int n) const { return *queue->item(recordingID(n)); }
    Json state() const { return storedState(stateURL); }
    // Puts a made item straight into the stored state and reopens the queue on it.
    void seed(const UploadItem& item) {
        Json state = storedState(stateURL);
        state["items"][item.recordingID] = item.typedJson();
        writeState(state, stateURL);
        reopen();
    }
    // How many requests matched `pattern` (see Routes).
    size_t count(const std::string& pattern) {
        size_t n = 0;
        for (const auto& line : routes->requests()) n += std::regex_match(line, std::regex(pattern));
        return n;
    }
};

} // namespace morvaglint::app::test
