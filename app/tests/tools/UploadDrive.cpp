// upload-drive: the upload pump loop without the application, against a data folder and a service, for
// end-to-end checks and benchmarks. Prints the queue's changes (not with --quiet: each lists every item),
// ready reports and run outcomes as JSON lines.
#include "app/kit/support/Allocator.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/FileIO.h"
#include "app/kit/service/HTTPTransport.h"
#include "app/kit/support/Log.h"
#include "app/kit/service/TokenStore.h"
#include "app/kit/upload/UploadPump.h"
#include "app/kit/upload/UploadQueue.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace morvaglint::app;

namespace {

// 64 is the conventional usage-error exit status.
constexpr int usageExit = 64;
constexpr const char* usage =
    "usage: upload-drive --data-dir DIR --server URL [--all] [--until-settled] [--quiet] [--timeout SECONDS]"
    " [--poll-interval SECONDS] [--jitter FACTOR]";

// An unset optional keeps the queue's own setting: its poll interval and jitter are only changed
// when given, and with no timeout main waits without a limit.
struct Options {
    std::string dataDir;
    std::string server;
    bool all = false;
    bool untilSettled = false;
    bool quiet = false;
    std::optional<double> timeout;
    std::optional<double> pollInterval;
    std::optional<double> jitter;
};

// Accepts only a whole-text number that is zero or more: "2.5" gives 2.5, "2s" fails because
// parsing stops before the end, and "-1" or NaN fail the !(value >= 0) test.
std::optional<double> number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
    return value;
}

// Any unknown flag, a flag missing its value, an invalid number, or an empty or missing data
// folder or server makes this return none, and main then prints the usage.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Consumes the next argument by advancing i, so the loop skips over the value.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // Stores the parsed number, or none, into the field and reports success; --jitter goes
        // through it too.
        auto seconds = [&](std::optional<double>& into) {
            auto text = value();
            into = text ? number(*text) : std::nullopt;
            return into.has_value();
        };
        if (arg == "--all") {
            options.all = true;
        } else if (arg == "--until-settled") {
            options.untilSettled = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--data-dir" || arg == "--server") {
            auto text = value();
            if (!text || text->empty()) return std::nullopt;
            (arg == "--data-dir" ? options.dataDir : options.server) = std::string(*text);
        } else if (arg == "--timeout") {
            if (!seconds(options.timeout)) return std::nullopt;
        } else if (arg == "--poll-interval") {
            if (!seconds(options.pollInterval)) return std::nullopt;
        } else if (arg == "--jitter") {
            if (!seconds(options.jitter)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (options.dataDir.empty() || options.server.empty()) return std::nullopt;
    return options;
}

// One JSON line per event, written in order from its own queue: the queue's handlers may only post.
class Printer {
public:
    // Formatting happens on the queue, so a line that cannot be dumped becomes an error event
    // there instead of failing in the caller. Each line is flushed so a reader of the pipe sees it
    // at once.
    void print(Json line) {
        out_.post([line = std::move(line)] {
            std::string text;
            try {
                text = dumpCompact(line);
            } catch (const JsonError& error) {
                text = dumpCompact(Json{{"event", "error"}, {"message", error.description()}});
            }
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        });
    }
    // An empty synchronous task returns only after every line posted before it is written, since
    // the queue runs tasks in order.
    void flush() { out_.sync([] {}); }

private:
    SerialQueue out_{"app.morvaglint.upload-drive", "upload-drive"};
};

Json outcomeLine(const PumpOutcome& outcome) {
    // Indexed by the numeric value of the kind, so this order has to match the declaration order
    // of PumpOutcome::Kind.
    static constexpr const char* names[] = {"retry", "idle", "working", "unauthorized"};
    Json line{{"event", "outcome"}, {"outcome", names[static_cast<int>(outcome.kind)]}};
    // Only a retry carries its delay and reason.
    if (outcome.kind == PumpOutcome::Kind::retry) {
        line["after"] = outcome.after;
        line["reason"] = outcome.reason;
    }
    return line;
}

} // namespace

int main(int argc, char** argv) {
    // As the application does: its pump loop, on the same allocator.
    Allocator::keepChunkBuffers();
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "%s\n", usage);
        return usageExit;
    }
    // A relative data folder is resolved against the current working directory.
    const std::filesystem::path dataDir = FileIO::absolutePath(options->dataDir, std::filesystem::current_path());
    AppLog::shared().configure(dataDir / "app");
    AppLog::shared().setEcho(true);

    std::optional<std::string> token;
    // A token is loaded only when the variable names a non-empty path; otherwise the API is built
    // with no token.
    if (const char* file = std::getenv("MORVAGLINT_TOKEN_FILE"); file && *file) token = FileTokenStore(file).load();
    auto api = std::make_shared<ServerAPI>(AppConfig::normalizeServer(options->server), token,
                                           std::make_shared<CurlTransport>(60));
    UploadQueue queue(dataDir / "app/uploads.json", dataDir / "recordings", api);
    if (options->pollInterval) queue.setPollInterval(*options->pollInterval);
    // The jitter callback returns the same given factor every time.
    if (options->jitter) queue.setJitter([factor = *options->jitter] { return factor; });

    Printer printer;
    // The first handler gets the full item list on each change and prints nothing with --quiet.
    // The second prints each ready item, with a null lesson_url when it has none.
    queue.setHandlers(
        [&printer, quiet = options->quiet](const std::vector<UploadItem>& items) {
            if (quiet) return;
            Json list = Json::array();
            for (const auto& item : items) {
                Json entry = item.typedJson();
                entry["settled"] = item.isSettled();
                list.push_back(std::move(entry));
            }
            printer.print(Json{{"event", "change"}, {"items", std::move(list)}});
        },
        [&printer](const UploadItem& item) {
            printer.print(Json{{"event", "ready"},
                               {"recording_id", item.recordingID},
                               {"lesson_url", item.lessonURL ? Json(*item.lessonURL) : Json(nullptr)}});
        });
    // Passes the current time as the enrolment start; with --all, the scan then enrols older local
    // recordings as well and returns their count.
    queue.setEnrollSinceIfUnset(std::chrono::system_clock::now());
    if (options->all) {
        const auto entered = queue.scan(true);
        log("upload: enrolled " + std::to_string(entered) + " older local recordings");
    }

    std::mutex lock;
    std::condition_variable finished;
    bool settled = false;
    Flag kick;
    std::jthread pump([&](std::stop_token stop) {
        UploadPump::Hooks hooks;
        // After each outcome with --until-settled, checks whether every item is settled. An empty
        // queue counts as settled, because all_of over no items is true.
        hooks.onOutcome = [&](const PumpOutcome& outcome) {
            printer.print(outcomeLine(outcome));
            if (!options->untilSettled) return;
            const auto items = queue.items();
            if (std::all_of(items.begin(), items.end(), [](const UploadItem& item) { return item.isSettled(); })) {
                std::lock_guard guard(lock);
                settled = true;
                finished.notify_all();
            }
        };
        UploadPump::run(queue, kick, stop, std::move(hooks));
    });

    // settled is only set by the outcome hook under --until-settled, so without that flag main
    // returns only through the timeout, or never if no timeout was given.
    std::unique_lock guard(lock);
    auto done = [&] { return settled; };
    bool inTime = true;
    if (options->timeout) {
        inTime = finished.wait_for(guard, std::chrono::duration<double>(*options->timeout), done);
    } else {
        finished.wait(guard, done);
    }
    // Settling in time gives 0. A timeout with --until-settled gives 1. A timeout without it gives
    // 0, since the timeout is then just the run's length.
    const int code = inTime ? 0 : (options->untilSettled ? 1 : 0);
    printer.print(Json{{"event", "exit"}, {"code", code}});
    // Needed before _Exit, which runs no destructors, so the printer's queue would not otherwise
    // be drained, and the pump thread is neither stopped nor joined.
    printer.flush();
    // A request under way is not waited for: every change is already in the state file.
    std::_Exit(code);
}
