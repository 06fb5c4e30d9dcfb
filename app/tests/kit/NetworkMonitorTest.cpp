/*
 * Checks the rule that decides whether the network is usable, then the netlink monitor that
 * reports it. satisfied takes links (index, flags) and routes (interface, prefix length, table,
 * type). In these cases it is true only for a zero-length main-table unicast route over an
 * interface that is up, running and not loopback. The monitor must report once at start, matching
 * currentlySatisfied, and stay silent after cancel, even when cancel is called twice.
 */
#include "app/kit/service/NetworkMonitor.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace morvaglint::app;
using namespace morvaglint::app::NetworkPath;

TEST(NetworkPath, SatisfiedOnlyByADefaultRouteOverALiveInterface) {
    const unsigned live = IFF_UP | IFF_RUNNING;
    // unplugged has IFF_UP without IFF_RUNNING, and down has neither flag.
    const Link loopback{1, live | IFF_LOOPBACK}, ethernet{2, live}, unplugged{3, IFF_UP}, down{4, 0};
    const std::vector<Link> links = {loopback, ethernet, unplugged, down};
    // The defaults make a default route (prefix length 0) in the main table of unicast type; each
    // case overrides one field.
    auto route = [](int interface, unsigned length = 0, unsigned table = RT_TABLE_MAIN, unsigned type = RTN_UNICAST) {
        return Route{interface, length, table, type};
    };
    struct Case {
        const char* name;
        std::vector<Route> routes;
        bool satisfied;
    };
    const std::vector<Case> cases = {
        {"no routes", {}, false},
        {"default over ethernet", {route(2)}, true},
        {"only a subnet route", {route(2, 24)}, false},
        {"default over loopback", {route(1)}, false},
        {"default over an unplugged cable", {route(3)}, false},
        {"default over a down interface", {route(4)}, false},
        {"default over an unknown interface", {route(9)}, false},
        {"default in the local table", {route(2, 0, RT_TABLE_LOCAL)}, false},
        {"unreachable default", {route(2, 0, RT_TABLE_MAIN, RTN_UNREACHABLE)}, false},
        {"one good among others", {route(1), route(2, 24), route(2)}, true},
    };
    // "One good among others" shows that a single qualifying route is enough, whatever other
    // routes surround it.
    for (const auto& c : cases) EXPECT_EQ(satisfied(links, c.routes), c.satisfied) << c.name;
}

TEST(NetlinkNetworkMonitor, ReportsThePathAtStartAndNothingAfterCancel) {
    NetlinkNetworkMonitor monitor;
    std::atomic<int> reports{0};
    std::promise<bool> first;
    // Only the first report fulfils the promise; a second set_value on the same promise would
    // throw.
    monitor.start([&](bool satisfied) {
        if (reports++ == 0) first.set_value(satisfied);
    });
    auto reported = first.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the path is reported at start";
    EXPECT_EQ(reported.get(), NetlinkNetworkMonitor::currentlySatisfied());
    monitor.cancel();
    // The count is taken after the first cancel; the second cancel must be harmless and no report
    // may arrive afterwards.
    const int after = reports;
    monitor.cancel();
    EXPECT_EQ(reports.load(), after);
}
