/*
 * Turns logind's sleep signals into PowerMessage calls on the caller's queue. A registration opens
 * its own bus connection, subscribes to PrepareForSleep, takes a sleep delay inhibitor and runs a
 * thread that processes the bus. The signal handler hands the inhibitor's fd to the queued
 * handler, whose completion closes it so sleep can go on; after wake a fresh inhibitor is
 * requested asynchronously. Idle-sleep assertions are block inhibitors whose fds stay open in a
 * map until released or until the object is destroyed.
 */
#include "recorder/devices/power/LogindPower.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace morvaglint::recorder {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* objectPath = "/org/freedesktop/login1";
constexpr const char* manager = "org.freedesktop.login1.Manager";
constexpr const char* who = "Morvaglint";
constexpr uint64_t callTimeoutUsec = 1'000'000;  // sd-bus would wait 25 s; this runs on the capture queue
constexpr double slowHandlerSeconds = 4;         // logind's default delay limit is 5 s

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

std::string errorText(int negativeErrno, const sd_bus_error* error = nullptr) {
    if (error && sd_bus_error_is_set(error)) return std::string(error->name) + ": " + (error->message ? error->message : "");
    return std::strerror(-negativeErrno);
}

Bus openBus(const std::optional<std::string>& address, std::string& error) {
    sd_bus* bus = nullptr;
    int r;
    // With no address the system bus is used; otherwise the connection goes to the given address
    // as a bus client.
    if (!address) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        if (bus) sd_bus_flush_close_unref(bus);
        error = "no system bus (" + errorText(r) + ")";
        return nullptr;
    }
    return Bus(bus);
}

// A logind inhibitor: its fd, owned by the caller, or -1 with `error` set.
int inhibit(sd_bus* bus, const char* what, const std::string& why, const char* mode, std::string& error) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    int fd = -1;
    int r = sd_bus_message_new_method_call(bus, &call, service, objectPath, manager, "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ssss", what, who, why.c_str(), mode);
    if (r >= 0) r = sd_bus_call(bus, call, callTimeoutUsec, &failure, &reply);
    int received = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &received);
    if (r >= 0) {
        // The message owns the fd it carried.
        fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) r = -errno;
    }
    if (r < 0) error = "logind refused the " + std::string(what) + " inhibitor (" + errorText(r, &failure) + ")";
    sd_bus_error_free(&failure);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return fd;
}

// The "sleep" delay inhibitor: logind waits for it to be closed before the machine sleeps.
class DelayLock {
public:
    explicit DelayLock(int fd) : fd_(fd) {}
    ~DelayLock() { release(); }
    // True when this call closed it.
    bool release() {
        // Locked because release can come from the handler's completion and from the destructor on
        // different threads; only the first closes the fd.
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return false;
        ::close(fd_);
        fd_ = -1;
        return true;
    }

private:
    std::mutex mutex_;
    int fd_;
};

} // namespace

class LogindPower::PowerRegistration final : public Registration {
public:
    PowerRegistration(Bus bus, Executor& queue, Handler handler, Log log)
        : bus_(std::move(bus)),
          queue_(queue),
          handler_(std::make_shared<Handler>(std::move(handler))),
          log_(std::move(log)) {}

    // False, with `error`, when logind cannot be reached.
    bool begin(std::string& error) {
        // The signal callback gets `this`, which stays valid because the destructor joins the
        // thread before dropping the slot.
        int r = sd_bus_match_signal(bus_.get(), &match_, service, objectPath, manager, "PrepareForSleep", prepareForSleep, this);
        if (r < 0) {
            error = "cannot watch logind (" + errorText(r) + ")";
            return false;
        }
        int fd = inhibit(bus_.get(), "sleep", "finishing audio chunks before sleep", "delay", error);
        if (fd < 0) return false;
        delay_ = std::make_shared<DelayLock>(fd);
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // On a failure here the destructor still cleans up: no thread was started, and a -1 stop_
        // is not closed.
        if (stop_ < 0) {
            error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    ~PowerRegistration() override {
        *active_ = false;
        if (thread_.joinable()) {
            uint64_t one = 1;
            // A write to the eventfd makes the bus thread's poll report it, and the thread
            // returns.
            [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        sd_bus_slot_unref(match_);
        delay_.reset();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), std::string(threadName).substr(0, 15).c_str());
        sd_bus* bus = bus_.get();
        for (;;) {
            // A positive result means a message was handled and more may wait, so the loop
            // processes again before polling.
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                log("power: lost the system bus (" + errorText(r) + "); no more sleep notifications");
                return;
            }
            if (r > 0) continue;
            uint64_t until = UINT64_MAX;
            sd_bus_get_timeout(bus, &until);
            int timeout = -1;
            if (until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
                // The bus deadline is absolute CLOCK_MONOTONIC microseconds, rounded up to whole
                // milliseconds and capped at 60 s: 1500 µs ahead gives a 2 ms poll.
                timeout = until <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUsec + 999) / 1000, 60'000));
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_, POLLIN, 0}};
            // An interrupted poll retries; any other poll error ends the thread without a log
            // line.
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    static int prepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<PowerRegistration*>(data);
        // Runs on the bus thread inside sd_bus_process; true means the machine is about to sleep,
        // false that it woke.
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
        if (starting) self->willSleep();
        else self->hasPoweredOn();
        return 0;
    }

    void willSleep() {
        // Moving the lock out gives each sleep at most one lock; a second signal before the
        // wake-time request is answered passes an empty lock, and the completion then does
        // nothing.
        auto lock = std::move(delay_);
        const auto started = std::chrono::steady_clock::now();
        // The task copies the shared handler and active flag, so it stays valid after the
        // registration is gone; if it skips the handler, the last copy of the lock closes the fd
        // when the task is destroyed.
        queue_.async([handler = handler_, active = active_, lock, started, log = log_] {
            if (!*active) return;
            (*handler)(PowerMessage::systemWillSleep, [lock, started, log] {
                // Only the first call of the completion closes the lock and may log; later calls
                // return.
                if (!lock || !lock->release()) return;
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (took > slowHandlerSeconds && log)
                    log("power: getting ready for sleep took " + std::to_string(took) +
                        " s; logind may have gone to sleep before that");
            });
        });
    }

    void hasPoweredOn() {
        queue_.async([handler = handler_, active = active_] {
            if (*active) (*handler)(PowerMessage::systemHasPoweredOn, [] {});
        });
        // The next sleep needs a delay lock of its own.
        int r = sd_bus_call_method_async(bus_.get(), nullptr, service, objectPath, manager, "Inhibit", inhibited, this,
                                         "ssss", "sleep", who, "finishing audio chunks before sleep", "delay");
        if (r < 0) log("power: cannot ask logind for a sleep delay (" + errorText(r) + ")");
    }

    static int inhibited(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<PowerRegistration*>(data);
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        int received = -1;
        if (error || sd_bus_message_read(reply, "h", &received) < 0) {
            self->log("power: logind refused a sleep delay (" + errorText(-EIO, error) + ")");
            return 0;
        }
        int fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        // delay_ is written only here and in willSleep(), both on the bus thread; if the dup fails
        // the next sleep has no lock and nothing is logged.
        if (fd >= 0) self->delay_ = std::make_shared<DelayLock>(fd);
        return 0;
    }

    void log(const std::string& line) const {
        if (log_) log_(line);
    }

    Bus bus_;
    Executor& queue_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
    const Log log_;
    sd_bus_slot* match_ = nullptr;
    int stop_ = -1;
    std::shared_ptr<DelayLock> delay_;  // the bus thread's, once it runs
    std::thread thread_;
};

LogindPower::LogindPower(std::optional<std::string> busAddress, Log log)
    : busAddress_(std::move(busAddress)),
      log_(log ? std::move(log) : Log([](const std::string& line) { std::cerr << line << std::endl; })) {}

LogindPower::~LogindPower() {
    std::lock_guard lock(mutex_);
    // Assertions still held end when their fds close.
    for (auto& [id, fd] : assertions_) ::close(fd);
}

std::unique_ptr<Registration> LogindPower::registerSystemPower(Executor& queue, Handler handler) {
    std::string error;
    // Each registration gets a connection of its own, processed by its bus thread.
    Bus bus = openBus(busAddress_, error);
    if (bus) {
        auto registration = std::make_unique<PowerRegistration>(std::move(bus), queue, std::move(handler), log_);
        if (registration->begin(error)) return registration;
    }
    // Every failure ends here with nullptr, so the caller gets no registration at all.
    log_("power: " + error + "; the recorder will not hear about sleep and wake");
    return nullptr;
}

std::optional<std::uint32_t> LogindPower::createIdleSleepAssertion(const std::string& reason) {
    std::string error;
    Bus bus = openBus(busAddress_, error);
    // The connection is dropped on return, but the inhibitor stays in force while the duplicated
    // fd is open.
    int fd = bus ? inhibit(bus.get(), "idle", reason, "block", error) : -1;
    if (fd < 0) {
        log_("power: " + error + "; idle sleep is not prevented");
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    const std::uint32_t id = nextAssertion_++;
    assertions_[id] = fd;
    return id;
}

void LogindPower::releaseAssertion(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = assertions_.find(id);
    // Unknown or already released ids are ignored.
    if (it == assertions_.end()) return;
    ::close(it->second);
    assertions_.erase(it);
}

} // namespace morvaglint::recorder
