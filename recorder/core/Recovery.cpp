#include "recorder/core/Recovery.h"

#include "recorder/core/Format.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/JournalEvents.h"
#include "recorder/core/Manifest.h"
#include "recorder/core/OggReader.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Sha256.h"
#include "recorder/core/UTF8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

namespace morvaglint::recorder::Recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* crashDetail = "recorder stopped unexpectedly; finalized from the journal";
constexpr const char* missingProblem = "chunk file missing at recovery";
constexpr const char* corruptProblem = "chunk file corrupted (sha256 mismatch)";
constexpr const char* corruptPrefix = ".corrupt-";
constexpr const char* chunksFolderName = "chunks";
constexpr const char* badTimes = "times not finite or out of order";
// Lesson seconds far beyond any recording, and within what the journal's and the clock's numbers hold.
constexpr double maxLessonTime = 1e9;

std::string trackName(TrackID track) { return std::string(rawValue(track)); }

std::string errorText(int error) { return std::generic_category().message(error); }

std::string linkReason(const std::string& what) { return what + " is a symbolic link; not followed"; }

// The entry itself, not what it may point to, is a symbolic link.
bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

// Something, a dangling link included, holds the name.
bool isThere(const fs::path& path) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

std::optional<TrackID> trackOf(const Json& event) {
    auto raw = jsonString(event, "track");
    return raw ? parseTrackID(*raw) : std::nullopt;
}

std::optional<GapReason> reasonOf(const Json& event) {
    auto raw = jsonString(event, "reason");
    return raw ? parseGapReason(*raw) : std::nullopt;
}

// Lesson time starts at 0; a span never runs backwards.
bool validTime(double t) { return t >= 0 && t <= maxLessonTime; }
bool validSpan(double from, double to) { return validTime(from) && validTime(to) && from <= to; }

bool hasEnd(const Journal::Contents& contents) {
    return std::any_of(contents.events.begin(), contents.events.end(), JournalEvent::isEnd);
}

// A text cut to at most maxBytes on a character boundary, "…" marking the cut.
std::string cut(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

// A text from the journal as a note quotes it: short, in JSON quotes.
std::string quotedText(std::string_view text) {
    constexpr size_t maxQuotedBytes = 80;
    return dumpCompact(Json(cut(text, maxQuotedBytes)));
}

// A report's notes stay small whatever a folder holds. A note that can arise once per event or per file
// gives way, past the first of its kind, to one note that counts the rest, standing where the first left
// out would have; every note is cut to a bound, and past the list's budget, measured as the wire carries
// it, notes are only counted.
class NoteList {
public:
    enum class Kind { once, rejectedEvent, refusedChunk, ignoredName, chunkFile, keptFile };

    void add(std::string text, Kind kind = Kind::once) {
        if (kind != Kind::once) {
            Tally& tally = tallies_[kind];
            if (++tally.seen > perKind) {
                if (!tally.at) tally.at = place({}, tallyBytes);
                return;
            }
        }
        text = cut(text, maxNoteBytes);
        const size_t size = dumpCompact(Json(lossyUTF8(text))).size();
        place(std::move(text), size);
    }

    void clear() { *this = NoteList(); }

    std::vector<std::string> done() && {
        for (const auto& [kind, tally] : tallies_)
            if (tally.at) notes_[*tally.at] = tallyText(kind, tally.seen - perKind);
        if (leftOut_ > 0) notes_.push_back(std::to_string(leftOut_) + " more notes left out");
        return std::move(notes_);
    }

private:
    static constexpr int64_t perKind = 20;
    static constexpr size_t maxNoteBytes = 2048;
    static constexpr size_t budgetBytes = 32 * 1024;
    static constexpr size_t tallyBytes = 64; // room kept for a counting note written at the end

    struct Tally {
        int64_t seen = 0;
        std::optional<size_t> at; // the counting note's place
    };

    static std::string tallyText(Kind kind, int64_t more) {
        const std::string n = std::to_string(more);
        switch (kind) {
        case Kind::rejectedEvent: return "journal: " + n + " more events rejected";
        case Kind::refusedChunk: return "journal: " + n + " more chunks refused";
        case Kind::ignoredName: return "journal: " + n + " more open chunks' temporary names ignored";
        case Kind::chunkFile: return n + " more notes on chunk files";
        case Kind::keptFile: return "kept " + n + " more open chunks";
        case Kind::once: break;
        }
        return n + " more notes";
    }

    // size: the note's bytes as JSON, or the room kept for a counting note.
    std::optional<size_t> place(std::string text, size_t size) {
        if (bytes_ + size > budgetBytes) {
            ++leftOut_;
            return std::nullopt;
        }
        bytes_ += size;
        notes_.push_back(std::move(text));
        return notes_.size() - 1;
    }

    std::vector<std::string> notes_;
    std::map<Kind, Tally> tallies_;
    size_t bytes_ = 0;
    int64_t leftOut_ = 0;
};
using NoteKind = NoteList::Kind;

// What the journal's reading tells beside its events.
void journalNotes(const Journal::Contents& contents, int64_t foreignLines, NoteList& notes) {
    if (contents.tornTail) notes.add("journal: torn last line dropped");
    if (contents.badLineCount > 0) {
        std::string list;
        for (int line : contents.badLines) list += (list.empty() ? "" : ", ") + std::to_string(line);
        const int64_t unlisted = contents.badLineCount - static_cast<int64_t>(contents.badLines.size());
        notes.add("journal: unparseable lines [" + list + "]" +
                  (unlisted > 0 ? " and " + std::to_string(unlisted) + " more" : std::string()));
    }
    if (foreignLines > 0)
        notes.add("journal: " + std::to_string(foreignLines) + " lines without an event of the recorder skipped");
}

std::string sha256Of(const Bytes& data) { return sha256Hex(std::as_bytes(std::span(data))); }

// Only what the recorder itself names a track's temporary chunk: a bare ".open-<track>-..." inside chunks/.
bool isOpenChunkName(const std::string& name, TrackID track) {
    return name.starts_with(openChunkPrefix + trackName(track) + "-") && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

WallTime plusSeconds(WallTime base, double seconds) {
    // A damaged journal must not overflow the clock's range.
    seconds = std::clamp(seconds, -maxLessonTime, maxLessonTime);
    return base + std::chrono::round<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// Every file recovery opens is the entry itself: a link planted under a file's name is refused, not
// followed out of the data directory.
class NoFollowOps : public FileOps {
public:
    explicit NoFollowOps(FileOps& inner) : inner_(inner) {}
    int open(const fs::path& path, int flags, mode_t mode) override {
        // Folders are opened by their descriptor's name under /proc, itself a link; Folder refuses links.
        return inner_.open(path, (flags & O_DIRECTORY) ? flags : flags | O_NOFOLLOW, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override { return inner_.write(fd, data, size); }
    ssize_t read(int fd, void* data, size_t size) override { return inner_.read(fd, data, size); }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override { return inner_.pread(fd, data, size, offset); }
    int statNoFollowAt(int dirFD, const fs::path& name, struct stat& status) override {
        return inner_.statNoFollowAt(dirFD, name, status);
    }
    int fstat(int fd, struct stat& status) override { return inner_.fstat(fd, status); }
    int fcntl(int fd, int command, int argument) override { return inner_.fcntl(fd, command, argument); }
    int fsync(int fd) override { return inner_.fsync(fd); }
    int close(int fd) override { return inner_.close(fd); }
    int rename(const fs::path& from, const fs::path& to) override { return inner_.rename(from, to); }
    int renameNoReplace(const fs::path& from, const fs::path& to) override { return inner_.renameNoReplace(from, to); }
    int link(const fs::path& from, const fs::path& to) override { return inner_.link(from, to); }
    int unlink(const fs::path& path) override { return inner_.unlink(path); }
    int flock(int fd, int operation) override { return inner_.flock(fd, operation); }
    int ftruncate(int fd, off_t length) override { return inner_.ftruncate(fd, length); }
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        return inner_.pwrite(fd, data, size, offset);
    }
    int openAt(int dirFD, const fs::path& name, int flags, mode_t mode) override {
        return inner_.openAt(dirFD, name, (flags & O_DIRECTORY) ? flags : flags | O_NOFOLLOW, mode);
    }
    int renameNoReplaceAt(int fromDirFD, const fs::path& from, int toDirFD, const fs::path& to) override {
        return inner_.renameNoReplaceAt(fromDirFD, from, toDirFD, to);
    }
    int linkAt(int fromDirFD, const fs::path& from, int toDirFD, const fs::path& to) override {
        return inner_.linkAt(fromDirFD, from, toDirFD, to);
    }
    int unlinkAt(int dirFD, const fs::path& name) override { return inner_.unlinkAt(dirFD, name); }

private:
    FileOps& inner_;
};

// An opened folder, named from then on through its descriptor: a folder swapped for a link after it was
// opened cannot redirect what recovery writes into it.
class Folder {
public:
    // Nothing when path is a link or no folder; errno says which.
    static std::unique_ptr<Folder> open(const fs::path& path, FileOps& ops) {
        int fd = ops.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        return std::unique_ptr<Folder>(new Folder(fd, path, ops));
    }
    ~Folder() { ops_.close(fd_); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The descriptor's name, or the path itself where /proc is not mounted.
    const fs::path& path() const { return path_; }

private:
    Folder(int fd, const fs::path& path, FileOps& ops) : fd_(fd), ops_(ops) {
        const fs::path byDescriptor = fs::path("/proc/self/fd") / std::to_string(fd);
        std::error_code error;
        path_ = fs::is_directory(byDescriptor, error) ? byDescriptor : path;
    }

    int fd_;
    FileOps& ops_;
    fs::path path_;
};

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

using Audio = std::pair<Bytes, int64_t>; // a chunk's bytes and decoded frames

// One folder's recovery, from the lock on. dir is the folder's descriptor name; shownDir what the caller
// named it.
class Run {
public:
    Run(fs::path dir, fs::path shownDir, RecordingMeta meta, FileOps& ops, NoteList& notes)
        : dir_(std::move(dir)), shownDir_(std::move(shownDir)), meta_(std::move(meta)), ops_(ops), notes_(notes) {
        for (TrackID track : meta_.tracks)
            if (std::none_of(ledgers_.begin(), ledgers_.end(), [&](const TrackLedger& l) { return l.track == track; }))
                ledgers_.emplace_back(track);
    }

    Outcome run(const Journal::Contents& contents) {
        const fs::path chunks = dir_ / chunksFolderName;
        if (isLink(chunks)) return Unreadable{linkReason(chunksFolderName)};
        try {
            journal_ = std::make_unique<Journal>(dir_ / journalFileName, ops_);
            ChunkStore(chunks, ops_);  // makes chunks/ when missing
        } catch (const std::exception&) {
            return Unreadable{"cannot open journal/chunks for writing"};
        }
        chunksFolder_ = Folder::open(chunks, ops_);
        if (!chunksFolder_)
            return Unreadable{errno == ELOOP ? linkReason(chunksFolderName) : "cannot open journal/chunks for writing"};
        chunks_ = chunksFolder_->path();

        // A line appended after a torn tail would fuse with it into one unreadable line.
        try {
            journal_->endTornLine();
        } catch (const RecorderIOError&) {
        }
        for (const Json& event : contents.events) replay(event);
        for (TrackLedger& ledger : ledgers_)
            if (!failure_) verify(ledger);
        for (TrackLedger& ledger : ledgers_)
            if (!failure_) rescue(ledger);
        if (!failure_) clearLeftovers();
        if (failure_) return unfinished();

        double end = latest_;
        for (const TrackLedger& ledger : ledgers_) end = std::max(end, ledger.coveredUntil);
        for (TrackLedger& ledger : ledgers_) closeTail(ledger, end);

        int64_t chunkCount = 0, gapCount = 0;
        for (const TrackLedger& ledger : ledgers_) {
            chunkCount += ledger.nextSeq();
            gapCount += static_cast<int64_t>(ledger.gaps.size());
        }
        const bool abandoned = chunkCount == 0;
        const WallTime endedAt = heartbeat_ ? plusSeconds(heartbeat_->wall, end - heartbeat_->t)
                                            : plusSeconds(meta_.startedAt, end);
        // A recording without audio ends final too, or the upload queue would wait for it for good.
        try {
            const Json manifest = ManifestBuilder::build(
                meta_, ledgers_, FinalInfo{endedAt, end, abandoned ? "abandoned" : "crash_recovery"});
            ManifestBuilder::write(manifest, dir_ / manifestFileName, ops_);
        } catch (const JsonError& error) {
            return Unreadable{"cannot write manifest: " + error.description()};
        } catch (const RecorderIOError& error) {
            return Unreadable{"cannot write manifest: " + error.description()};
        }
        if (abandoned) {
            append(JournalEvent::abandoned(end, "no audio committed or rescuable"));
            return Abandoned{"no audio committed or rescuable before the crash"};
        }
        append(JournalEvent::final(
            {end, endedAt, "crash_recovery", chunkCount, gapCount, JournalEvent::Recovered{lost_, salvaged_}}));
        return Recovered{shownDir_ / manifestFileName, end, lost_, salvaged_};
    }

private:
    TrackLedger* ledger(std::optional<TrackID> track) {
        if (!track) return nullptr;
        for (TrackLedger& l : ledgers_)
            if (l.track == *track) return &l;
        return nullptr;
    }

    void grow(double t) { latest_ = std::max(latest_, t); }

    // A rejected event changes nothing; it only becomes a note.
    void reject(const std::string& ev, std::optional<TrackID> track, const std::string& why) {
        notes_.add("journal: " + ev + (track ? " of " + trackName(*track) : std::string()) + " rejected: " + why,
                   NoteKind::rejectedEvent);
    }

    void replay(const Json& event) {
        const auto ev = jsonString(event, JournalEvent::evKey);
        if (!ev) return;
        const auto track = trackOf(event);
        if (*ev == JournalEvent::gapEv) {
            const auto gap = gapFromJSON(event);
            if (!gap) return;
            if (!validSpan(gap->from, gap->to)) return reject(*ev, track, badTimes);
            if (TrackLedger* l = ledger(track)) l->restore(*gap);
            grow(gap->to);
        } else if (*ev == JournalEvent::chunkEv) {
            const auto chunk = chunkFromJSON(event);
            if (!chunk) return;
            TrackLedger* l = ledger(track);
            // A chunk never starts inside audio the track already has.
            if (!validSpan(chunk->tStart, chunk->tEnd) || !(chunk->tStart < chunk->tEnd) ||
                (l && chunk->tStart < l->coveredUntil - TrackLedger::overlapTolerance))
                return reject(*ev, track, badTimes);
            if (l) {
                try {
                    l->restore(*chunk);
                } catch (const LedgerError& error) {
                    notes_.add(error.description(), NoteKind::refusedChunk);
                    return;
                }
            }
            open_.erase(chunk->track);
            grow(chunk->tEnd);
        } else if (*ev == JournalEvent::chunkOpenEv) {
            auto tStart = jsonNumber(event, "t_start");
            auto tmp = jsonString(event, "tmp");
            if (!track || !tStart || !tmp) return;
            if (!validTime(*tStart)) return reject(*ev, track, badTimes);
            if (!isOpenChunkName(*tmp, *track)) {
                notes_.add(trackName(*track) + ": ignored the open chunk's temporary name " + quotedText(*tmp),
                           NoteKind::ignoredName);
                return;
            }
            open_[*track] = OpenChunk{*tStart, *tmp};
        } else if (*ev == JournalEvent::segmentEv) {
            if (!track) return;
            const double t = jsonNumber(event, "t").value_or(0);
            if (!validTime(t)) return reject(*ev, track, badTimes);
            stops_.erase(*track);
            grow(t);
        } else if (*ev == JournalEvent::trackStopEv) {
            auto reason = reasonOf(event);
            if (!track || !reason) return;
            stops_[*track] = Stop{*reason, jsonString(event, "detail")};
        } else if (*ev == JournalEvent::pauseEv) {
            paused_ = true;
        } else if (*ev == JournalEvent::resumeEv) {
            paused_ = false;
        } else if (*ev == JournalEvent::heartbeatEv) {
            auto t = jsonNumber(event, "t");
            if (!t) return;
            if (!validTime(*t)) return reject(*ev, std::nullopt, badTimes);
            grow(*t);
            if (auto wallText = jsonString(event, "wall"))
                if (auto wall = ISOTime::date(*wallText)) heartbeat_ = Heartbeat{*t, *wall};
        } else if (*ev == JournalEvent::renumberEv) {
            // An earlier, unfinished recovery already moved the files down: follow its numbering.
            auto lostSeq = jsonInteger(event, "lost_seq");
            auto detail = jsonString(event, "detail");
            if (!track || !lostSeq || !detail) return;
            if (TrackLedger* l = ledger(track)) l->replaceLostChunk(*lostSeq, *detail);
        }
    }

    fs::path chunkPath(TrackID track, int64_t seq) const { return chunks_ / ChunkStore::fileName(track, seq); }

    // A failed file operation that would leave the folder unlike its journal: noted, and the folder is left
    // unfinished for the next recovery, which starts again from the journal.
    void stop(std::string failure) {
        notes_.add(failure);
        if (!failure_) failure_ = std::move(failure);
    }
    Outcome unfinished() const { return Unreadable{*failure_ + " (left for the next recovery)"}; }

    void remove(const fs::path& file) {
        if (ops_.unlink(file) == 0 || errno == ENOENT) return;
        const int error = errno;
        stop("cannot delete " + file.filename().string() + ": " + errorText(error));
    }

    // Last to first, so a chunk is always checked under its journaled name: moving files down only ever
    // touches chunks already checked.
    void verify(TrackLedger& ledger) {
        const std::vector<ChunkRecord> journaled = ledger.chunks;
        journaledCount_[ledger.track] = static_cast<int64_t>(journaled.size());
        const std::string track = trackName(ledger.track);
        for (auto it = journaled.rbegin(); it != journaled.rend(); ++it) {
            const fs::path file = chunkPath(ledger.track, it->seq);
            std::optional<std::string> foreign;
            const char* problem = check(file, *it, foreign);
            if (!problem) continue;
            const std::string subject = track + " seq " + std::to_string(it->seq) + ": ";
            notes_.add(subject + problem, NoteKind::chunkFile);
            if (foreign) notes_.add(subject + *foreign, NoteKind::chunkFile);
            // Whatever still holds the name is kept aside: in place it would block the files moving down.
            std::optional<fs::path> aside;
            if (isThere(file)) {
                aside = chunks_ / (corruptPrefix + file.filename().string());
                if (ops_.rename(file, *aside) != 0) {
                    const int error = errno;
                    return stop(track + ": cannot move " + file.filename().string() + " to " +
                                aside->filename().string() + ": " + errorText(error));
                }
            }
            ledger.replaceLostChunk(it->seq, problem);
            if (!moveDown(ledger, it->seq, aside)) return;
            // The new names must be on the disk before the journal says they are.
            fsyncDirectory(chunks_, ops_);
            append(Json{{JournalEvent::evKey, JournalEvent::renumberEv},
                        {"track", track},
                        {"lost_seq", it->seq},
                        {"detail", problem}});
            renumbered_[ledger.track] = true;
        }
    }

    // What is wrong with a journaled chunk's file, or nothing. A file of another size than the journaled one
    // is corrupted without being read; foreign tells why a file was refused as no chunk of ours.
    const char* check(const fs::path& file, const ChunkRecord& record, std::optional<std::string>& foreign) const {
        try {
            RegularFile chunk = RegularFile::open(file, ops_);
            // One beyond any chunk's size is refused by the read below, as no chunk of ours.
            const bool sizeDiffers = record.bytes < 0 || chunk.size() != static_cast<uintmax_t>(record.bytes);
            if (sizeDiffers && chunk.size() <= maxChunkBytes) return corruptProblem;
            Sha256 hasher;
            chunk.read(maxChunkBytes, [&](ByteView piece) { hasher.update(std::as_bytes(piece)); });
            return hasher.hex() == record.sha256 ? nullptr : corruptProblem;
        } catch (const RecorderIOError& error) {
            if (!error.isForeignFile()) return missingProblem;
            foreign = error.description();
            return corruptProblem;
        }
    }

    // A chunk file's bytes, or the error that kept them from being read.
    std::variant<Bytes, RecorderIOError> readChunk(const fs::path& file) const {
        try {
            return RegularFile::open(file, ops_).readAll(maxChunkBytes);
        } catch (const RecorderIOError& error) {
            return error;
        }
    }

    // The chunks after a lost one move down by one, lowest first. When a move fails, those made are undone,
    // the lost chunk's file included, so that every file is again where the journal says.
    bool moveDown(const TrackLedger& ledger, int64_t lost, const std::optional<fs::path>& aside) {
        const TrackID track = ledger.track;
        auto undo = [&](const fs::path& from, const fs::path& to) {
            if (int error = renameExclusive(from, to, ops_))
                notes_.add(trackName(track) + ": cannot move " + from.filename().string() + " back to " +
                               to.filename().string() + ": " + errorText(error),
                           NoteKind::chunkFile);
        };
        for (int64_t s = lost; s < ledger.nextSeq(); ++s) {
            const int error = renameExclusive(chunkPath(track, s + 1), chunkPath(track, s), ops_);
            if (error == 0) continue;
            stop(trackName(track) + ": cannot move " + ChunkStore::fileName(track, s + 1) + " to " +
                 ChunkStore::fileName(track, s) + ": " + errorText(error));
            for (int64_t back = s - 1; back >= lost; --back) undo(chunkPath(track, back), chunkPath(track, back + 1));
            if (aside) undo(*aside, chunkPath(track, lost));
            fsyncDirectory(chunks_, ops_);
            return false;
        }
        return true;
    }

    // The bytes and frame count of a complete chunk file holding audio.
    std::optional<Audio> completeChunk(const fs::path& file) const {
        auto read = readChunk(file);
        Bytes* data = std::get_if<Bytes>(&read);
        if (!data) return std::nullopt;
        auto frames = OggReader::decodedFrames(OggReader::parse(*data));
        if (!frames || *frames <= 0) return std::nullopt;
        return Audio{std::move(*data), *frames};
    }

    // A chunk committed but not journaled, under its own name or, when the chunks before it were
    // renumbered, under the name it had before.
    std::optional<Audio> adopt(const TrackLedger& ledger, const fs::path& target) {
        if (auto found = completeChunk(target)) return found;
        if (!renumbered_[ledger.track] || isThere(target)) return std::nullopt;
        const fs::path old = chunkPath(ledger.track, journaledCount_[ledger.track]);
        auto found = completeChunk(old);
        if (!found) return std::nullopt;
        if (int error = renameExclusive(old, target, ops_)) {
            stop(trackName(ledger.track) + ": cannot move " + old.filename().string() + " to " +
                 target.filename().string() + ": " + errorText(error));
            return std::nullopt;
        }
        fsyncDirectory(chunks_, ops_);
        return found;
    }

    // The open chunk's file is deleted only once its audio is in the ledger or it is shown to hold none.
    void rescue(TrackLedger& ledger) {
        auto it = open_.find(ledger.track);
        if (it == open_.end()) return;
        const auto [t0, tmpName] = it->second;
        const std::string track = trackName(ledger.track);
        const fs::path tmp = chunks_ / tmpName;
        const fs::path target = chunkPath(ledger.track, ledger.nextSeq());
        const std::string targetName = target.filename().string();

        std::optional<Audio> audio = adopt(ledger, target);
        bool written = false;
        if (failure_) return;
        if (audio) {
            notes_.add(track + ": adopted committed-but-unjournaled " + targetName);
            // The committed file holds the audio.
            remove(tmp);
            if (failure_) return;
        } else if (auto read = readChunk(tmp); !std::holds_alternative<Bytes>(read)) {
            // A file that is there but cannot be read is kept by clearLeftovers().
            notes_.add(track + ": open chunk had no complete audio page");
            if (const auto& error = std::get<RecorderIOError>(read); error.isForeignFile())
                notes_.add(track + ": " + error.description());
            return;
        } else if (auto salvaged = OggSalvage::salvage(std::get<Bytes>(read)); !salvaged) {
            notes_.add(track + ": open chunk had no complete audio page");
            return remove(tmp);
        } else {
            try {
                atomicWriteExclusive(salvaged->data, target, ops_);
            } catch (const RecorderIOError& error) {
                return stop(track + ": could not write the rescued chunk: " + error.description());
            }
            written = true;
            notes_.add(track + ": rescued " + fixed(static_cast<double>(salvaged->frames) / 48000, 2) +
                       " s from the open chunk (" + std::to_string(salvaged->droppedBytes) + " torn bytes dropped)");
            audio = Audio{std::move(salvaged->data), salvaged->frames};
        }

        const auto& [data, frames] = *audio;
        const double t1 = t0 + static_cast<double>(frames) / 48000;
        try {
            const ChunkRecord record = ledger.commit(t0, t1, static_cast<int64_t>(data.size()), sha256Of(data));
            salvaged_ = std::max(salvaged_, record.tEnd - record.tStart);
            grow(record.tEnd);
            append(JournalEvent::chunk(record, targetName, true));
            if (written) remove(tmp);
        } catch (const LedgerError& error) {
            notes_.add(track + ": rescued chunk rejected: " + error.description());
            // A file recovery did not write is a committed chunk: it stays. The open chunk's file keeps the
            // audio recovery wrote.
            if (written) {
                remove(target);
            } else {
                notes_.add(track + ": left " + targetName + " in place");
            }
        }
    }

    // Why an open chunk's file must stay, or nothing: its audio is in no listed chunk, or it cannot be read
    // and so cannot be shown to hold none.
    std::optional<std::string> whyKept(const fs::path& file) const {
        const std::string unplaced = "it holds audio that could not be rescued";
        auto read = readChunk(file);
        if (const auto* error = std::get_if<RecorderIOError>(&read)) {
            const int code = error->errorNumber();
            if (code == ENOENT || code == ELOOP) return std::nullopt;
            return error->isForeignFile() ? error->description() : unplaced;
        }
        const auto salvaged = OggSalvage::salvage(std::get<Bytes>(read));
        if (!salvaged) return std::nullopt;
        const std::string sha = sha256Of(salvaged->data);
        const bool placed = std::any_of(ledgers_.begin(), ledgers_.end(), [&](const TrackLedger& l) {
            return std::any_of(l.chunks.begin(), l.chunks.end(), [&](const ChunkRecord& c) { return c.sha256 == sha; });
        });
        if (placed) return std::nullopt;
        return unplaced;
    }

    // Open chunks, and rescued chunks a killed recovery had not yet given their name. An open chunk whose
    // audio is nowhere else stays, whatever wrote it there.
    void clearLeftovers() {
        std::error_code error;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(chunks_, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::error_code typeError;
            const bool file = it->is_regular_file(typeError) || it->is_symlink(typeError);
            if (file && (name.starts_with(openChunkPrefix) || (name.starts_with(rescuePrefix) && name.ends_with(".tmp"))))
                leftovers.push_back(it->path());
        }
        for (const fs::path& file : leftovers) {
            const std::string name = file.filename().string();
            if (name.starts_with(openChunkPrefix))
                if (auto why = whyKept(file)) {
                    notes_.add("kept " + name + ": " + *why, NoteKind::keptFile);
                    continue;
                }
            remove(file);
        }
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
        append(JournalEvent::gap(gap));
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
    fs::path shownDir_;
    RecordingMeta meta_;
    FileOps& ops_;
    NoteList& notes_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<Folder> chunksFolder_;
    fs::path chunks_;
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
    std::optional<std::string> failure_;
};

// The metadata of the first "start" event.
std::optional<RecordingMeta> startMeta(const Journal::Contents& contents) {
    for (const Json& event : contents.events) {
        if (jsonString(event, JournalEvent::evKey) != JournalEvent::startEv) continue;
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

// The journal's events that recovery replays or looks for, or why there are none: an error that refused the
// file as no journal of ours.
struct JournalRead {
    std::optional<Journal::Contents> contents;
    std::optional<std::string> refusal;
    int64_t foreignLines = 0; // objects that name no kind of line the recorder writes
    struct stat file {};      // the file as it was opened

    // The journal is only ever appended to: the same file of the same size is the journal read.
    bool stillSame(const fs::path& path, FileOps& ops) const {
        struct stat now {};
        return contents && ops.statNoFollowAt(AT_FDCWD, path, now) == 0 && now.st_dev == file.st_dev &&
               now.st_ino == file.st_ino && now.st_size == file.st_size;
    }
};

JournalRead readJournal(const fs::path& path, FileOps& ops) {
    using namespace JournalEvent;
    static constexpr std::array<std::string_view, 12> replayed{startEv,  segmentEv, chunkOpenEv, chunkEv,
                                                               gapEv,    trackStopEv, pauseEv,   resumeEv,
                                                               heartbeatEv, renumberEv, finalEv, abandonedEv};
    JournalRead read;
    int64_t foreign = 0;
    // Nothing recovery cannot use is held: a journal made of such lines costs no more than its reading.
    auto keep = [&](const Json& line) {
        const auto ev = line.find(evKey);
        if (ev != line.end() && ev->is_string()) {
            const std::string_view kind = ev->get_ref<const std::string&>();
            if (std::find(replayed.begin(), replayed.end(), kind) != replayed.end()) return true;
            if (kind == noteEv) return false;
        }
        ++foreign;
        return false;
    };
    try {
        RegularFile file = RegularFile::open(path, ops);
        read.contents = Journal::read(file, keep);
        read.file = file.status();
        read.foreignLines = foreign;
    } catch (const RecorderIOError& error) {
        if (error.isForeignFile()) read.refusal = error.description();
    } catch (const std::exception&) {
    }
    return read;
}

Outcome recoverFolder(const fs::path& dir, const std::string& id, FileOps& system, NoteList& notes) {
    NoFollowOps ops(system);
    const std::string folderLink = linkReason("the recording folder");
    if (isLink(dir)) return Unreadable{folderLink};
    const std::unique_ptr<Folder> folder = Folder::open(dir, ops);
    if (!folder) return Unreadable{errno == ELOOP ? folderLink : "no journal"};
    const fs::path here = folder->path();
    const fs::path journalPath = here / journalFileName;
    if (isLink(journalPath)) return Unreadable{linkReason(journalFileName)};

    // Until the lock is held the journal may still grow, so it is read once more under the lock when it did.
    auto judge = [&](const JournalRead& read) -> std::optional<Outcome> {
        notes.clear();
        const auto& contents = read.contents;
        if (!contents) {
            if (read.refusal) notes.add("journal: " + *read.refusal);
            return Unreadable{"no journal"};
        }
        journalNotes(*contents, read.foreignLines, notes);
        if (hasEnd(*contents)) return AlreadyFinal{};
        if (!startMeta(*contents)) return Unreadable{"no start event"};
        return std::nullopt;
    };
    JournalRead read = readJournal(journalPath, ops);
    if (auto outcome = judge(read)) return *outcome;
    if (isLink(here / RecordingLock::fileName)) return Unreadable{linkReason(RecordingLock::fileName)};
    const std::unique_ptr<RecordingLock> lock = RecordingLock::take(here, ops);
    if (!lock) return Live{};
    if (!read.stillSame(journalPath, ops)) {
        read = readJournal(journalPath, ops);
        if (auto outcome = judge(read)) return *outcome;
    }
    const Journal::Contents& contents = *read.contents;

    // The folder names the recording; a journal cannot send its manifest elsewhere.
    RecordingMeta meta = *startMeta(contents);
    if (meta.recordingID != id) {
        notes.add("journal: the start event names the recording " + quotedText(meta.recordingID) +
                  "; the folder's id is kept");
        meta.recordingID = id;
    }
    return Run(here, dir, std::move(meta), ops, notes).run(contents);
}

// The journal's last complete line is a "final" or "abandoned" event, found in its last KiB (where the
// recorder's own end lines fit many times over). Any other journal must be read whole to tell.
bool endsWithAnEnd(RegularFile& journal) {
    constexpr size_t tailBytes = 1024;
    const uintmax_t size = journal.size();
    const uintmax_t from = size > tailBytes ? size - tailBytes : 0;
    const Bytes tail = journal.readAt(from, tailBytes);
    const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
    const size_t end = text.rfind('\n');
    if (end == std::string_view::npos) return false;
    const size_t before = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    // A line that starts before the tail is not judged here.
    if (before == std::string_view::npos && from > 0) return false;
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    const Json line = Json::parse(text.substr(start, end - start), nullptr, false);
    return line.is_object() && JournalEvent::isEnd(line);
}

// Whether any line is a "final" or "abandoned" event. Only a line that names either kind, or escapes a
// character and so may, is parsed: looking through a long journal costs little more than reading it.
bool holdsAnEnd(RegularFile& journal) {
    bool found = false;
    Journal::forEachLine(journal, [&](std::string_view line, bool) {
        constexpr auto npos = std::string_view::npos;
        if (found || (line.find(JournalEvent::finalEv) == npos && line.find(JournalEvent::abandonedEv) == npos &&
                      line.find("\\u") == npos))
            return;
        if (!mayBeJSONObject(line)) return;
        const Json value = Json::parse(line, nullptr, false);
        found = value.is_object() && JournalEvent::isEnd(value);
    });
    return found;
}

// Names from the disk need not be UTF-8; the report goes to logs and onto the wire.
Report readable(Report report) {
    report.dir = lossyUTF8(report.dir.string());
    report.recordingID = lossyUTF8(report.recordingID);
    for (std::string& note : report.notes) note = lossyUTF8(note);
    if (auto* r = std::get_if<Recovered>(&report.outcome)) r->manifest = lossyUTF8(r->manifest.string());
    if (auto* a = std::get_if<Abandoned>(&report.outcome)) a->reason = lossyUTF8(a->reason);
    if (auto* u = std::get_if<Unreadable>(&report.outcome)) u->reason = lossyUTF8(u->reason);
    return report;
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

Json toJSON(const Report& report) {
    Json notes = Json::array();
    for (const std::string& note : report.notes) notes.push_back(note);
    Json object{{"recording_id", report.recordingID},
                {"dir", report.dir.string()},
                {"summary", report.summary()},
                {"notes", notes}};
    std::visit(
        [&](const auto& outcome) {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, Recovered>) {
                object["outcome"] = "recovered";
                object["manifest"] = outcome.manifest.string();
                object["duration_s"] = outcome.duration;
                object["lost_s"] = outcome.lostSeconds;
                object["salvaged_s"] = outcome.salvagedSeconds;
            } else if constexpr (std::is_same_v<T, Abandoned>) {
                object["outcome"] = "abandoned";
            } else if constexpr (std::is_same_v<T, Unreadable>) {
                object["outcome"] = "unreadable";
            } else if constexpr (std::is_same_v<T, AlreadyFinal>) {
                object["outcome"] = "already_final";
            } else {
                static_assert(std::is_same_v<T, Live>);
                object["outcome"] = "live";
            }
        },
        report.outcome);
    return object;
}

std::vector<fs::path> unfinished(const fs::path& root) {
    std::vector<fs::path> found;
    // Journals are named from the folder's descriptor: a start looks at every recording kept.
    const FileHandle rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), FileOps::system());
    if (rootFolder.fd() < 0) return {};
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // Not followed, but reported by recover().
        if (it->is_symlink(ignored)) {
            found.push_back(it->path());
            continue;
        }
        try {
            RegularFile journal = RegularFile::openAt(rootFolder.fd(), it->path().filename() / journalFileName);
            // Every recording kept ends so: a start must not read the whole history.
            if (endsWithAnEnd(journal)) continue;
            if (!holdsAnEnd(journal)) found.push_back(it->path());
        } catch (const RecorderIOError& refused) {
            // A link is not followed, but reported by recover(); no journal, or one that cannot be read, is
            // passed over.
            if (refused.errorNumber() == ELOOP) found.push_back(it->path());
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
    NoteList notes;
    report.outcome = recoverFolder(dir, report.recordingID, ops, notes);
    report.notes = std::move(notes).done();
    return readable(std::move(report));
}

} // namespace morvaglint::recorder::Recovery
