/*
 * Decides from the kernel's routing tables whether a usable network path exists, and reports
 * changes on a thread of its own. currentlySatisfied() runs two dumps, links then routes, each on
 * its own netlink socket. It turns multipath routes into one Route per next hop and passes both
 * lists to NetworkPath::satisfied. start() binds a netlink socket subscribed to link, address and
 * route groups, plus an eventfd; its thread reports, waits on both, drains the notices and reports
 * again. cancel() signals the eventfd and joins, under the same mutex as start().
 */
#include "app/kit/service/NetworkMonitor.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace morvaglint::app {

namespace NetworkPath {

// A route whose interface has no matching link never counts. A default route (length 0) of type
// RTN_UNICAST in RT_TABLE_MAIN over index 2 suffices when link 2 has IFF_UP and IFF_RUNNING and
// not IFF_LOOPBACK. A /24 route, or a default route in another table, never counts.
bool satisfied(const std::vector<Link>& links, const std::vector<Route>& routes) {
    auto usable = [&](int index) {
        auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == index; });
        if (link == links.end()) return false;
        const unsigned up = IFF_UP | IFF_RUNNING;
        return (link->flags & up) == up && !(link->flags & IFF_LOOPBACK);
    };
    return std::any_of(routes.begin(), routes.end(), [&](const Route& route) {
        return route.destinationLength == 0 && route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST &&
               usable(route.interface);
    });
}

} // namespace NetworkPath

namespace {

using NetworkPath::Link;
using NetworkPath::Route;

void readRoute(const nlmsghdr* message, std::vector<Route>& routes) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(message));
    // rtm_table is only 8 bits wide; an RTA_TABLE attribute, when present, overrides it with the
    // full 32-bit table id.
    Route route{0, rt->rtm_dst_len, rt->rtm_table, rt->rtm_type};
    std::vector<int> nextHops;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t size = RTA_PAYLOAD(attr);
        // The size checks keep each memcpy inside an attribute that may be shorter than expected.
        if (attr->rta_type == RTA_OIF && size >= sizeof(int)) {
            std::memcpy(&route.interface, RTA_DATA(attr), sizeof(int));
        } else if (attr->rta_type == RTA_TABLE && size >= sizeof(uint32_t)) {
            uint32_t table = 0;
            std::memcpy(&table, RTA_DATA(attr), sizeof table);
            route.table = table;
        } else if (attr->rta_type == RTA_MULTIPATH) {
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
            size_t left = size;
            // Walking stops at a hop whose declared length is below its header or beyond the bytes
            // left. `step >= left` ends the walk at the last hop without stepping past the
            // payload.
            while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
                nextHops.push_back(hop->rtnh_ifindex);
                const size_t step = RTNH_ALIGN(hop->rtnh_len);
                if (step >= left) break;
                left -= step;
                hop = RTNH_NEXT(hop);
            }
        }
    }
    // A single-path route keeps its RTA_OIF index, or 0 when that attribute was absent.
    if (nextHops.empty()) {
        routes.push_back(route);
        return;
    }
    // A multipath route becomes one entry per hop, each with that hop's interface, so one usable
    // hop is enough for satisfied().
    for (int index : nextHops) {
        route.interface = index;
        routes.push_back(route);
    }
}

// One dump request on a fresh socket; false when netlink cannot be asked.
bool dump(uint16_t type, std::vector<Link>& links, std::vector<Route>& routes) {
    // A fresh socket per dump keeps one dump's replies from mixing with another's.
    Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return false;
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = AF_UNSPEC;
    if (::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) return false;

    // A dump can span several datagrams, so reading goes on until NLMSG_DONE.
    std::array<char, 32768> buffer;
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        int length = static_cast<int>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) return true;
            // Any error message fails the whole dump, and currentlySatisfied() then reports false.
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            // The length checks keep reads of the fixed message headers inside the message.
            if (message->nlmsg_type == RTM_NEWLINK && message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
                links.push_back(Link{info->ifi_index, info->ifi_flags});
            } else if (message->nlmsg_type == RTM_NEWROUTE && message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                readRoute(message, routes);
            }
        }
    }
}

// Reads every waiting notification; they only say that something changed.
void drain(int fd) {
    // Reads without blocking until nothing is queued. ENOBUFS means notices were dropped; reading
    // goes on, since the next dump reads the whole state afresh anyway.
    std::array<char, 8192> buffer;
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 || errno == EINTR || errno == ENOBUFS) {
    }
}

} // namespace

bool NetlinkNetworkMonitor::currentlySatisfied() {
    std::vector<Link> links;
    std::vector<Route> routes;
    // Links must be known before routes are judged; either dump failing counts as no path.
    if (!dump(RTM_GETLINK, links, routes) || !dump(RTM_GETROUTE, links, routes)) return false;
    return NetworkPath::satisfied(links, routes);
}

// Cancelling here joins the thread before lock_ and thread_ are destroyed.
NetlinkNetworkMonitor::~NetlinkNetworkMonitor() { cancel(); }

void NetlinkNetworkMonitor::start(Handler handler) {
    std::lock_guard guard(lock_);
    // A running monitor ignores a second start. After cancel(), wake_ is -1 and the thread is
    // joined, so start can run again.
    if (thread_.joinable() || wake_ >= 0) return;
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    // On failure no thread starts and the handler is dropped, so nothing is ever reported.
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        log(std::string("network: cannot watch the network path: ") + std::strerror(errno));
        if (socket >= 0) ::close(socket);
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        log(std::string("network: cannot watch the network path: ") + std::strerror(errno));
        ::close(socket);
        return;
    }
    // The thread captures copies of the descriptors, so it never reads wake_, which cancel()
    // changes under lock_.
    thread_ = std::thread([socket, wake = wake_, handler = std::move(handler)] {
        ::pthread_setname_np(::pthread_self(), "morvaglint-path");
        Descriptor owned(socket);
        for (;;) {
            // The first report comes before any wait. Each later report runs new dumps rather than
            // parsing the notices.
            handler(currentlySatisfied());
            std::array<pollfd, 2> fds{{{socket, POLLIN, 0}, {wake, POLLIN, 0}}};
            int ready = 0;
            do {
                ready = ::poll(fds.data(), fds.size(), -1);
            } while (ready < 0 && errno == EINTR);
            // Any event on the eventfd, or a failing poll, ends the thread.
            if (ready < 0 || fds[1].revents != 0) return;
            // Draining the whole batch makes a burst of notices cost one report; notices that
            // arrive during the dumps cause one more.
            drain(socket);
        }
    });
}

void NetlinkNetworkMonitor::cancel() {
    std::lock_guard guard(lock_);
    // Not started, or already cancelled: nothing to do.
    if (wake_ < 0) return;
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable and wakes the thread's poll.
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    // Joins while holding lock_, so cancel must not be called from the handler, which runs on that
    // thread.
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    wake_ = -1;
}

} // namespace morvaglint::app
