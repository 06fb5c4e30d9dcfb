#include "recorder/core/Recovery.h"

#include "recorder/core/Format.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/Manifest.h"
#include "recorder/core/OggReader.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

namespace morvaglint::recorder::Recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* crashDetail = "recorder stopped unexpectedly; finalized from the journal";
constexpr const char* missingProblem = "chunk file missing at recovery";
constexpr const char* corruptProblem = "chunk file corrupted (sha256 mismatch)";

std::string trackName(TrackID track) { return std::string(rawValue(track)); }

std::optional<TrackID> trackOf(const Json& event) {
    auto raw = jsonString(event, "track");
    return raw ? parseTrackID(*raw) : std::nullopt;
}

std::optional<GapReason> reasonOf(const Json& event) {
    auto raw = jsonString(event, "reason");
    return raw ? parseGapReason(*raw) : std::nullopt;
}

bool hasEnd(const Journal::Contents& contents) {
    return std::any_of(contents.events.begin(), contents.events.end(), [](const Json& e) {
        auto ev = jsonString(e, "ev");
        return ev && (*ev == "final" || *ev == "abandoned");
    });
}

std::vector<std::string> journalNotes(const Journal::Contents& contents) {
    std::vector<std::string> notes;
    if (contents.tornTail) notes.emplace_back("journal: torn last line dropped");
    if (!contents.badLines.empty()) {
        std::string list;
        for (int line : contents.badLines) list += (list.empty() ? "" : ", ") + std::to_string(line);
        notes.push_back("journal: unparseable lines [" + list + "]");
    }
    return notes;
}

std::optional<Bytes> readWhole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes data;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return data;
}

// The journal's last byte, when the file has one.
std::optional<char> lastByte(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<char> last;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char c = 0;
    if (size > 0 && ::pread(fd, &c, 1, size - 1) == 1) last = c;
    ::close(fd);
    return last;
}

// A line appended after a torn tail would fuse with it into one unreadable line.
void endTornLine(const fs::path& journal, FileOps& ops) {
    auto last = lastByte(journal);
    if (!last || *last == '\n') return;
    int fd = ops.open(journal, O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    try {
        writeAll(fd, asBytes("\n"), "journal append", ops);
        ops.fsync(fd);
    } catch (const RecorderIOError&) {
    }
    ops.close(fd);
}

// Only what the recorder itself names a temporary chunk: a bare ".open-..." inside chunks/.
bool isOpenChunkName(const std::string& name) {
    return name.starts_with(openChunkPrefix) && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

WallTime plusSeconds(WallTime base, double seconds) {
    // A damaged journal must not overflow the clock's range.
    constexpr double limit = 1e9;
    seconds = std::clamp(seconds, -limit, limit);
    return base + std::chrono::round<WallTime::duration>(std::chrono::duration<double>(seconds));
}

struct OpenChunk {
    double tStart = 0;
    std::string tmp;
};

struct Stop {
    GapReason reason;
    std::optional<std::string> detail;
};

struct Heartbeat {
    double t = 0;
    WallTime wall;
};

// One folder's recovery, from the lock on.
class Run {
public:
    Run(fs::path dir, RecordingMeta meta, FileOps& ops, std::vector<std::string>& notes)
        : dir_(std::move(dir)), chunks_(dir_ / "chunks"), meta_(std::move(meta)), ops_(ops), notes_(notes) {
        for (TrackID track : meta_.tracks)
            if (std::none_of(ledgers_.begin(), ledgers_.end(), [&](const TrackLedger& l) { return l.track == track; }))
                ledgers_.emplace_back(track);
    }

    Outcome run(const Journal::Contents& contents) {
        try {
            journal_ = std::make_unique<Journal>(dir_ / journalFileName, ops_);
            ChunkStore(chunks_, ops_);  // makes chunks/ when missing
        } catch (const std::exception&) {
            return Unreadable{"cannot open journal/chunks for writing"};
        }
        endTornLine(dir_ / journalFileName, ops_);
        for (const Json& event : contents.events) replay(event);
        for (TrackLedger& ledger : ledgers_) verify(ledger);
        for (TrackLedger& ledger : ledgers_) rescue(ledger);
        deleteOpenFiles();

        double end = latest_;
        for (const TrackLedger& ledger : ledgers_) end = std::max(end, ledger.coveredUntil);
        for (TrackLedger& ledger : ledgers_) closeTail(ledger, end);

        int64_t chunkCount = 0, gapCount = 0;
        for (const TrackLedger& ledger : ledgers_) {
            chunkCount += ledger.nextSeq();
            gapCount += static_cast<int64_t>(ledger.gaps.size());
        }
        if (chunkCount == 0) {
            append(Json{{"ev", "abandoned"}, {"t", secs(end)}, {"reason", "no audio committed or rescuable"}});
            return Abandoned{"no audio committed or rescuable before the crash"};
        }

        const WallTime endedAt = heartbeat_ ? plusSeconds(heartbeat_->wall, end - heartbeat_->t)
                                            : plusSeconds(meta_.startedAt, end);
        const fs::path manifestPath = dir_ / manifestFileName;
        try {
            const Json manifest =
                ManifestBuilder::build(meta_, ledgers_, FinalInfo{endedAt, end, "crash_recovery"});
            ManifestBuilder::write(manifest, manifestPath, ops_);
        } catch (const JsonError& error) {
            return Unreadable{"cannot write manifest: " + error.description()};
        } catch (const RecorderIOError& error) {
            return Unreadable{"cannot write manifest: " + error.description()};
        }
        append(Json{{"ev", "final"},
                    {"t", secs(end)},
                    {"duration_s", secs(end)},
                    {"ended_at", ISOTime::string(endedAt)},
                    {"ended_by", "crash_recovery"},
                    {"chunks", chunkCount},
                    {"gaps", gapCount},
                    {"recovered", true},
                    {"lost_s", secs(lost_)},
                    {"salvaged_s", secs(salvaged_)}});
        return Recovered{manifestPath, end, lost_, salvaged_};
    }

private:
    TrackLedger* ledger(std::optional<TrackID> track) {
        if (!track) return nullptr;
        for (TrackLedger& l : ledgers_)
            if (l.track == *track) return &l;
        return nullptr;
    }

    void grow(double t) { latest_ = std::max(latest_, t); }

    void replay(const Json& event) {
        const auto ev = jsonString(event, "ev");
        if (!ev) return;
        const auto track = trackOf(event);
        if (*ev == "gap") {
            auto from = jsonNumber(event, "from"), to = jsonNumber(event, "to");
            auto reason = reasonOf(event);
            if (!track || !from || !to || !reason) return;
            if (TrackLedger* l = ledger(track)) l->restore(GapRecord{*track, *from, *to, *reason, jsonString(event, "detail")});
            grow(*to);
        } else if (*ev == "chunk") {
            auto seq = jsonInteger(event, "seq");
            auto tStart = jsonNumber(event, "t_start"), tEnd = jsonNumber(event, "t_end");
            auto bytes = jsonInteger(event, "bytes");
            auto sha = jsonString(event, "sha256");
            if (!track || !seq || !tStart || !tEnd || !bytes || !sha) return;
            if (TrackLedger* l = ledger(track)) {
                try {
                    l->restore(ChunkRecord{*track, *seq, *tStart, *tEnd, *bytes, *sha});
                } catch (const LedgerError& error) {
                    notes_.push_back(error.description());
                }
            }
            open_.erase(*track);
            grow(*tEnd);
        } else if (*ev == "chunk_open") {
            auto tStart = jsonNumber(event, "t_start");
            auto tmp = jsonString(event, "tmp");
            if (!track || !tStart || !tmp) return;
            open_[*track] = OpenChunk{*tStart, *tmp};
        } else if (*ev == "segment") {
            if (!track) return;
            stops_.erase(*track);
            grow(jsonNumber(event, "t").value_or(0));
        } else if (*ev == "track_stop") {
            auto reason = reasonOf(event);
            if (!track || !reason) return;
            stops_[*track] = Stop{*reason, jsonString(event, "detail")};
        } else if (*ev == "pause") {
            paused_ = true;
        } else if (*ev == "resume") {
            paused_ = false;
        } else if (*ev == "hb") {
            auto t = jsonNumber(event, "t");
            if (!t) return;
            grow(*t);
            if (auto wallText = jsonString(event, "wall"))
                if (auto wall = ISOTime::date(*wallText)) heartbeat_ = Heartbeat{*t, *wall};
        } else if (*ev == "renumber") {
            // An earlier, unfinished recovery already moved the files down: follow its numbering.
            auto lostSeq = jsonInteger(event, "lost_seq");
            auto detail = jsonString(event, "detail");
            if (!track || !lostSeq || !detail) return;
            if (TrackLedger* l = ledger(track)) l->replaceLostChunk(*lostSeq, *detail);
        }
    }

    fs::path chunkPath(TrackID track, int64_t seq) const { return chunks_ / ChunkStore::fileName(track, seq); }

    // Last to first, so a chunk is always checked under its journaled name: moving files down only ever
    // touches chunks already checked.
    void verify(TrackLedger& ledger) {
        const std::vector<ChunkRecord> journaled = ledger.chunks;
        for (auto it = journaled.rbegin(); it != journaled.rend(); ++it) {
            const fs::path file = chunkPath(ledger.track, it->seq);
            std::string problem;
            try {
                if (ChunkStore::sha256(file) == it->sha256) continue;
                problem = corruptProblem;
                ops_.rename(file, chunks_ / (".corrupt-" + file.filename().string()));
            } catch (const std::system_error&) {
                problem = missingProblem;
            }
            notes_.push_back(trackName(ledger.track) + " seq " + std::to_string(it->seq) + ": " + problem);
            ledger.replaceLostChunk(it->seq, problem);
            for (int64_t s = it->seq; s < ledger.nextSeq(); ++s)
                renameExclusive(chunkPath(ledger.track, s + 1), chunkPath(ledger.track, s), ops_);
            // The new names must be on the disk before the journal says they are.
            fsyncDirectory(chunks_, ops_);
            append(Json{{"ev", "renumber"}, {"track", trackName(ledger.track)}, {"lost_seq", it->seq}, {"detail", problem}});
            renumbered_[ledger.track] = true;
        }
        journaledCount_[ledger.track] = static_cast<int64_t>(journaled.size());
    }

    // The bytes and frame count of a complete chunk file holding audio.
    static std::optional<std::pair<Bytes, int64_t>> completeChunk(const fs::path& file) {
        auto data = readWhole(file);
        if (!data) return std::nullopt;
        auto frames = OggReader::decodedFrames(OggReader::parse(*data));
        if (!frames || *frames <= 0) return std::nullopt;
        return std::pair{std::move(*data), *frames};
    }

    // A chunk committed but not journaled, under its own name or, when the chunks before it were
    // renumbered, under the name it had before.
    std::optional<std::pair<Bytes, int64_t>> adopt(const TrackLedger& ledger, const fs::path& target) {
        if (auto found = completeChunk(target)) return found;
        if (!renumbered_[ledger.track] || fs::exists(target)) return std::nullopt;
        const fs::path old = chunkPath(ledger.track, journaledCount_[ledger.track]);
        auto found = completeChunk(old);
        if (!found || renameExclusive(old, target, ops_) != 0) return std::nullopt;
        fsyncDirectory(chunks_, ops_);
        return found;
    }

    void rescue(TrackLedger& ledger) {
        auto it = open_.find(ledger.track);
        if (it == open_.end()) return;
        const auto [t0, tmp] = it->second;
        const std::string track = trackName(ledger.track);
        if (!isOpenChunkName(tmp)) {
            notes_.push_back(track + ": ignored the open chunk's temporary name " + dumpCompact(Json(tmp)));
            return;
        }
        const fs::path target = chunkPath(ledger.track, ledger.nextSeq());
        const std::string targetName = target.filename().string();

        std::optional<std::pair<Bytes, int64_t>> audio;
        bool written = false;
        if ((audio = adopt(ledger, target))) {
            notes_.push_back(track + ": adopted committed-but-unjournaled " + targetName);
        } else if (auto data = readWhole(chunks_ / tmp); !data) {
            notes_.push_back(track + ": open chunk had no complete audio page");
        } else if (auto salvaged = OggSalvage::salvage(*data); !salvaged) {
            notes_.push_back(track + ": open chunk had no complete audio page");
        } else {
            try {
                atomicWriteExclusive(salvaged->data, target, ops_);
                written = true;
                notes_.push_back(track + ": rescued " +
                                 fixed(static_cast<double>(salvaged->frames) / 48000, 2) +
                                 " s from the open chunk (" + std::to_string(salvaged->droppedBytes) +
                                 " torn bytes dropped)");
                audio = std::pair{std::move(salvaged->data), salvaged->frames};
            } catch (const RecorderIOError& error) {
                notes_.push_back(track + ": could not write the rescued chunk: " + error.description());
            }
        }
        ops_.unlink(chunks_ / tmp);
        if (!audio) return;

        const auto& [data, frames] = *audio;
        const double t1 = t0 + static_cast<double>(frames) / 48000;
        const std::string sha = sha256Hex(std::as_bytes(std::span(data)));
        try {
            const ChunkRecord record = ledger.commit(t0, t1, static_cast<int64_t>(data.size()), sha);
            salvaged_ = std::max(salvaged_, record.tEnd - record.tStart);
            grow(record.tEnd);
            append(Json{{"ev", "chunk"},
                        {"track", track},
                        {"seq", record.seq},
                        {"t_start", secs(record.tStart)},
                        {"t_end", secs(record.tEnd)},
                        {"bytes", record.bytes},
                        {"sha256", record.sha256},
                        {"file", targetName},
                        {"recovered", true}});
        } catch (const LedgerError& error) {
            notes_.push_back(track + ": rescued chunk rejected: " + error.description());
            // A file recovery did not write is a committed chunk: it stays.
            if (written) {
                ops_.unlink(target);
            } else {
                notes_.push_back(track + ": left " + targetName + " in place");
            }
        }
    }

    // Open chunks, and rescued chunks a killed recovery had not yet given their name.
    static bool isLeftover(const std::string& name) {
        return name.starts_with(openChunkPrefix) || (name.starts_with(rescuePrefix) && name.ends_with(".tmp"));
    }

    void deleteOpenFiles() {
        std::error_code error;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(chunks_, error), end; !error && it != end; it.increment(error))
            if (isLeftover(it->path().filename().string())) leftovers.push_back(it->path());
        for (const fs::path& file : leftovers) ops_.unlink(file);
    }

    void closeTail(TrackLedger& ledger, double end) {
        if (end - ledger.coveredUntil <= TrackLedger::minGap) return;
        GapReason reason = GapReason::recorderCrash;
        std::optional<std::string> detail = crashDetail;
        if (paused_) {
            reason = GapReason::pausedByUser;
            detail = pausedDetail;
        } else if (auto stop = stops_.find(ledger.track); stop != stops_.end()) {
            reason = stop->second.reason;
            detail = stop->second.detail;
        }
        const GapRecord gap{ledger.track, ledger.coveredUntil, end, reason, detail};
        ledger.gaps.push_back(gap);
        ledger.coveredUntil = end;
        append(Json{{"ev", "gap"},
                    {"track", trackName(gap.track)},
                    {"from", secs(gap.from)},
                    {"to", secs(gap.to)},
                    {"reason", rawValue(gap.reason)},
                    {"detail", gap.detail ? Json(*gap.detail) : Json(nullptr)}});
        if (reason == GapReason::recorderCrash) lost_ = std::max(lost_, gap.to - gap.from);
    }

    // Durable; a failure never stops recovery.
    void append(const Json& event) {
        try {
            journal_->append(event, true);
        } catch (const std::exception&) {
        }
    }

    fs::path dir_;
    fs::path chunks_;
    RecordingMeta meta_;
    FileOps& ops_;
    std::vector<std::string>& notes_;
    std::unique_ptr<Journal> journal_;
    std::vector<TrackLedger> ledgers_;
    std::map<TrackID, OpenChunk> open_;
    std::map<TrackID, Stop> stops_;
    std::map<TrackID, bool> renumbered_;
    std::map<TrackID, int64_t> journaledCount_;
    bool paused_ = false;
    std::optional<Heartbeat> heartbeat_;
    double latest_ = 0;
    double lost_ = 0;
    double salvaged_ = 0;
};

// The metadata of the first "start" event.
std::optional<RecordingMeta> startMeta(const Journal::Contents& contents) {
    for (const Json& event : contents.events) {
        if (jsonString(event, "ev") != "start") continue;
        auto meta = event.find("meta");
        if (meta == event.end() || !meta->is_object()) return std::nullopt;
        try {
            return RecordingMeta::from(*meta);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<double> num(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::string Report::summary() const {
    const std::string id = recordingID + ": ";
    if (const auto* r = as<Recovered>())
        return id + "recovered \u2014 " + fixed(r->duration, 1) + " s, lost " + fixed(r->lostSeconds, 1) +
               " s to the crash, rescued up to " + fixed(r->salvagedSeconds, 1) +
               " s per track from the open chunk -> " + r->manifest.string();
    if (const auto* a = as<Abandoned>()) return id + "ABANDONED \u2014 " + a->reason;
    if (const auto* u = as<Unreadable>()) return id + "UNREADABLE \u2014 " + u->reason;
    if (as<AlreadyFinal>()) return id + "already final";
    return id + "live (locked by a running recorder), skipped";
}

std::vector<fs::path> unfinished(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::path journal = it->path() / journalFileName;
        std::error_code ignored;
        if (!fs::exists(journal, ignored)) continue;
        try {
            if (!hasEnd(Journal::read(journal))) found.push_back(it->path());
        } catch (const std::exception&) {
        }
    }
    if (error) return {};
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return found;
}

std::vector<Report> recoverAll(const fs::path& root, FileOps& ops) {
    std::vector<Report> reports;
    for (const fs::path& dir : unfinished(root)) reports.push_back(recover(dir, ops));
    return reports;
}

Report recover(const fs::path& dir, FileOps& ops) {
    Report report{dir, dir.filename().string(), AlreadyFinal{}, {}};
    if (report.recordingID.empty()) report.recordingID = dir.parent_path().filename().string();
    const fs::path journalPath = dir / journalFileName;

    auto readJournal = [&]() -> std::optional<Journal::Contents> {
        try {
            return Journal::read(journalPath);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Until the lock is held the journal may still grow, so it is read once more under the lock.
    auto judge = [&](const std::optional<Journal::Contents>& contents) -> std::optional<Outcome> {
        report.notes.clear();
        if (!contents) return Unreadable{"no journal"};
        report.notes = journalNotes(*contents);
        if (hasEnd(*contents)) return AlreadyFinal{};
        if (!startMeta(*contents)) return Unreadable{"no start event"};
        return std::nullopt;
    };

    if (auto outcome = judge(readJournal())) {
        report.outcome = *outcome;
        return report;
    }
    std::unique_ptr<RecordingLock> lock = RecordingLock::take(dir, ops);
    if (!lock) {
        report.outcome = Live{};
        return report;
    }
    const auto contents = readJournal();
    if (auto outcome = judge(contents)) {
        report.outcome = *outcome;
        return report;
    }
    Run run(dir, *startMeta(*contents), ops, report.notes);
    report.outcome = run.run(*contents);
    lock->release();
    return report;
}

} // namespace morvaglint::recorder::Recovery
