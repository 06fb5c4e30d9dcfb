#pragma once
// Which processes are the sound server's audio clients, and what each is called: the server only knows
// streams and the properties their clients report about themselves.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::recorder {

using PulseProps = std::map<std::string, std::string, std::less<>>;

// One source output (recording) or sink input (playing), as the server lists it.
struct PulseStream {
    bool recording = false;
    std::optional<uint32_t> client;  // none for streams the server's own modules made (remap, loopback)
    bool corked = false;
    bool onMonitor = false;          // recording from a sink's monitor, i.e. not a microphone
    PulseProps props;                // the stream's properties, completed with its client's
};

// One audio client process, as the recorder sees it.
struct PulseClient {
    int32_t pid = 0;                       // 0 when no client told it
    std::optional<uint32_t> firstClient;   // the process's first client connection (identifies pid 0 ones)
    std::optional<std::string> bundleID;   // clean text
    bool runningInput = false;             // recording from a microphone (not from a monitor)
    bool runningOutput = false;
    bool operator==(const PulseClient&) const = default;
};

// What the system tells about a process beyond the sound server. Any thread.
class ProcessFacts {
public:
    virtual ~ProcessFacts() = default;
    virtual std::optional<std::string> cgroup(int32_t pid) = 0;      // the text of /proc/<pid>/cgroup
    virtual std::optional<std::string> executable(int32_t pid) = 0;  // the target of /proc/<pid>/exe
};

class ProcFileSystem final : public ProcessFacts {
public:
    std::optional<std::string> cgroup(int32_t pid) override;
    std::optional<std::string> executable(int32_t pid) override;
};

// One entry per process (streams grouped by pid; a client without a pid stays alone with pid 0), in the
// order their first client connected. Server-owned streams are left out.
std::vector<PulseClient> audioClients(std::span<const PulseStream> streams, ProcessFacts& facts);

// The process's identity: a reverse-DNS application.id, else the app id of its flatpak or systemd app
// scope, else the name of its binary. Clean text.
std::optional<std::string> appIdentity(const PulseProps& props, int32_t pid, ProcessFacts& facts);

bool looksReverseDNS(std::string_view id);
// The application id in a flatpak or systemd application unit named in /proc/<pid>/cgroup text.
std::optional<std::string> appIDFromCgroup(std::string_view cgroupText);

} // namespace morvaglint::recorder
