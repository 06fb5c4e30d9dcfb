#pragma once
// Whether the network can be used, and news whenever that may have changed, so that the upload pump can
// be woken as soon as a connection comes back.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvaglint::app {

namespace NetworkPath {

struct Link {
    int index = 0;
    unsigned flags = 0; // IFF_*
};

struct Route {
    int interface = 0; // output interface index
    unsigned destinationLength = 0;
    unsigned table = 0;
    unsigned type = 0; // RTN_*
};

// A usable path: a default unicast route of the main table over an interface that is up, running (a
// cable is in, a radio associated) and not the loopback.
bool satisfied(const std::vector<Link>& links, const std::vector<Route>& routes);

} // namespace NetworkPath

// Thread: start and cancel on its owner's; the handler runs on the monitor's own thread.
class NetworkMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;
    virtual ~NetworkMonitor() = default;
    // Reports the current path, then again after every change that may have altered it (some reports
    // repeat the last one). Started once.
    virtual void start(Handler handler) = 0;
    // After it returns no report is made; a second call does nothing.
    virtual void cancel() = 0;
};

// A netlink route socket subscribed to link, address and route changes, read on a thread of its own
// ("app.morvaglint.path"); the path is read afresh by a dump after each batch of changes. Without
// netlink nothing is reported (one log line).
class NetlinkNetworkMonitor final : public NetworkMonitor {
public:
    NetlinkNetworkMonitor() = default;
    ~NetlinkNetworkMonitor() override;
    NetlinkNetworkMonitor(const NetlinkNetworkMonitor&) = delete;
    NetlinkNetworkMonitor& operator=(const NetlinkNetworkMonitor&) = delete;

    void start(Handler handler) override;
    void cancel() override;

    // The current path, read by one dump of links and routes; false when netlink cannot be read.
    static bool currentlySatisfied();

private:
    std::mutex lock_;
    int wake_ = -1; // eventfd that ends the thread's wait
    std::thread thread_;
};

} // namespace morvaglint::app
