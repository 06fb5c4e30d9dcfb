/*
 * Runs libpulse's main loop on a thread of its own and lets other threads lock it, wait on it with
 * a bound, and pace how often it polls. On that loop, PulseConnection keeps one control context.
 * It reconnects whenever that context is not ready, counts each successful connection as a new
 * generation, and passes state and subscription events to PulseEvents. Blocking reads go through
 * run(): connect, lock the loop, start the operations, wait until none is running or the read
 * bound passes, then cancel what is left. Later reads are started from event callbacks and report
 * back on the loop thread.
 */
#include "recorder/devices/audio/pulse/PulseConnection.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace morvaglint::recorder {

// ---- PulseLoop

PulseLoop::PulseLoop(const std::string& threadName) : loop_(pa_mainloop_new()) {
    // Fails when the process is out of descriptors (its wake-up pipe), so say that rather than "bad_alloc".
    if (!loop_) {
        // When pa_mainloop_new leaves errno at zero, ENOMEM is reported instead, so the exception
        // never carries code 0.
        throw std::system_error(errno ? errno : ENOMEM, std::generic_category(),
                                "cannot create the sound server's event loop");
    }
    // Every poll of the loop goes through poll() below, which lets go of mutex_ while it waits and
    // applies the pace.
    pa_mainloop_set_poll_func(loop_, poll, this);
    try {
        // The thread holds mutex_ for the whole run and lets go of it only inside poll(), so other
        // threads get the lock only while the loop sleeps or polls.
        thread_ = std::thread([this] {
            std::lock_guard lock(mutex_);
            pa_mainloop_run(loop_, nullptr);
        });
    } catch (...) {
        // The destructor does not run when the constructor throws, so the loop is freed here.
        pa_mainloop_free(loop_);
        throw std::runtime_error("cannot start the sound server thread");
    }
    // Linux limits thread names to 15 characters plus the terminator; a longer name would make the
    // call fail.
    pthread_setname_np(thread_.native_handle(), threadName.substr(0, 15).c_str());
}

PulseLoop::~PulseLoop() {
    // Joining its own thread would never return.
    assert(!inLoopThread());
    {
        std::lock_guard lock(mutex_);
        // The quit is requested under the lock, so it lands while the thread is in poll();
        // interrupt() then ends a paced sleep, which waits on sleepEnds_ rather than on the loop's
        // descriptors.
        pa_mainloop_quit(loop_, 0);
    }
    interrupt();
    thread_.join();
    // The loop is freed only after the join, once nothing on its thread can touch it.
    pa_mainloop_free(loop_);
}

// Called on the loop thread with mutex_ held once (by the thread's lambda), so one unlock releases
// it entirely. pace_ is read before the unlock because it is guarded by that lock.
int PulseLoop::poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* data) {
    auto* self = static_cast<PulseLoop*>(data);
    const auto pace = self->pace_;
    self->mutex_.unlock();
    int ready = 0;
    // The non-blocking probe runs only when paced and the loop would wait. A probe returning 1 or
    // -1 skips the second poll and its result is returned as is; only 0 leads to the paced sleep.
    if (pace.count() == 0 || timeoutMs == 0 || (ready = ::poll(fds, count, 0)) != 0) {
        // Not paced, not waiting, or work already there: as the loop asked.
        if (ready == 0) ready = ::poll(fds, count, timeoutMs);
    } else {
        // Nothing to do now: sleep out the rest of the pace (not past the loop's next timer), then wait.
        using namespace std::chrono;
        const auto now = steady_clock::now();
        // Example: the last wait ended at 100 ms, the pace is 40 ms and it is now 110 ms. With a
        // timeout of 500 ms the sleep lasts until 140 ms; with 20 ms it lasts until 130 ms. The
        // first time, lastWait_ is the clock's epoch, so there is no sleep.
        auto until = self->lastWait_ + pace;
        if (timeoutMs > 0) until = std::min(until, now + milliseconds(timeoutMs));
        if (until > now) {
            std::unique_lock sleeping(self->sleepMutex_);
            // The predicate ends the sleep at an interrupt, including one that came before the
            // wait began.
            self->sleepEnds_.wait_until(sleeping, until, [self] { return self->interrupted_; });
        }
        {
            std::lock_guard sleeping(self->sleepMutex_);
            // Cleared after every paced sleep, so an interrupt shortens at most one sleep.
            self->interrupted_ = false;
        }
        // The sleep is taken out of a positive timeout, clamped at zero: a timeout of 100 ms after
        // 30 ms asleep leaves 70. A timeout of -1 (no limit) stays -1.
        int left = timeoutMs;
        if (timeoutMs > 0) {
            const auto passed = duration_cast<milliseconds>(steady_clock::now() - now).count();
            left = static_cast<int>(std::max<int64_t>(0, timeoutMs - passed));
        }
        ready = ::poll(fds, count, left);
        // The next pace counts from the end of this wait, so the thread waits for events at most
        // once per pace.
        self->lastWait_ = steady_clock::now();
    }
    // Locking may change errno, and the loop reads errno when the poll fails.
    const int error = errno;
    self->mutex_.lock();
    errno = error;
    return ready;
}

// The flag is set under sleepMutex_, so a sleeper between checking the predicate and starting to
// wait still sees it.
void PulseLoop::interrupt() {
    {
        std::lock_guard sleeping(sleepMutex_);
        interrupted_ = true;
    }
    sleepEnds_.notify_one();
}

pa_mainloop_api* PulseLoop::api() const { return pa_mainloop_get_api(loop_); }

bool PulseLoop::inLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Callbacks call this on the loop thread while holding mutex_, so a woken waiter proceeds only
// once the loop thread lets go of the lock in poll().
void PulseLoop::signal() { signalled_.notify_all(); }

// The caller holds mutex_ once through Lock. Waiting on signalled_ releases it, so the loop thread
// can run the callbacks that make done() true. A timer on the context sets the expiry. If the
// timer cannot be created, there is no wait and done() is returned at once.
bool PulseLoop::wait(pa_context* context, std::chrono::milliseconds bound, const std::function<bool()>& done) {
    assert(!inLoopThread());
    struct Expiry {
        PulseLoop* loop;
        bool expired = false;
    } expiry{this};
    auto expire = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* e = static_cast<Expiry*>(data);
        e->expired = true;
        e->loop->signal();
    };
    // Example: a bound of 1000 ms adds 1,000,000 µs to the current real-time clock.
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(bound).count());
    pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + usec, expire, &expiry);
    // The caller's Lock holds the mutex once; waiting lets go of it and takes it back.
    std::unique_lock lock(mutex_, std::adopt_lock);
    while (!done() && !expiry.expired && timer) signalled_.wait(lock);
    // Detached without unlocking, so the caller's Lock still unlocks the mutex exactly once, and
    // the timer below is freed under the lock.
    lock.release();
    if (timer) api()->time_free(timer);
    // done() is checked again, so a result that arrived along with the expiry still counts as
    // success.
    return done();
}

// On the loop thread the recursive mutex would be taken again without blocking, so Lock is kept to
// other threads.
PulseLoop::Lock::Lock(PulseLoop& loop) : loop_(loop) {
    assert(!loop_.inLoopThread());
    loop_.mutex_.lock();
}

// The mutex is unlocked before the interrupt, so the loop thread can take it as soon as its sleep
// ends.
PulseLoop::Lock::~Lock() {
    loop_.mutex_.unlock();
    // What the holder asked of the server is sent by the loop thread: not after a paced sleep.
    loop_.interrupt();
}

pa_proplist* newClientProps() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Morvaglint recorder");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.morvaglint.recorder");
    return props;
}

// errno is read before pa_proplist_free can change it. The list is freed whether or not the
// context was created.
pa_context* newContext(PulseLoop& loop) {
    pa_proplist* props = newClientProps();
    pa_context* context = pa_context_new_with_proplist(loop.api(), nullptr, props);
    const int error = errno;
    pa_proplist_free(props);
    if (!context) {
        throw std::system_error(error ? error : ENOMEM, std::generic_category(),
                                "cannot create a sound server connection");
    }
    return context;
}

// ---- conversions

namespace {

// A null list gives no properties, and keys without a text value are skipped.
PulseProps propsOf(const pa_proplist* list) {
    PulseProps props;
    if (!list) return props;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* value = pa_proplist_gets(list, key)) props.emplace(key, value);
    }
    return props;
}

// libpulse leaves some texts null; they become empty strings.
std::string text(const char* s) { return s ? s : ""; }

// The fields sinks and sources share.
template <class Info>
PulseDevice common(PulseKind kind, const Info& i) {
    PulseDevice d;
    d.kind = kind;
    d.index = i.index;
    d.name = text(i.name);
    d.description = text(i.description);
    d.spec = i.sample_spec;
    d.map = i.channel_map;
    d.props = propsOf(i.proplist);
    // The owner module stays unset when the server gives PA_INVALID_INDEX.
    if (i.owner_module != PA_INVALID_INDEX) d.ownerModule = i.owner_module;
    d.driver = text(i.driver);
    return d;
}

PulseDevice deviceOf(const pa_source_info& i) {
    PulseDevice d = common(PulseKind::source, i);
    auto cls = d.props.find(PA_PROP_DEVICE_CLASS);
    // A source counts as a monitor either when the server names the sink it monitors or when its
    // device class property is "monitor"; monitorOf is set only in the first case.
    d.monitor = i.monitor_of_sink != PA_INVALID_INDEX || (cls != d.props.end() && cls->second == "monitor");
    if (i.monitor_of_sink != PA_INVALID_INDEX) d.monitorOf = i.monitor_of_sink;
    return d;
}

PulseDevice deviceOf(const pa_sink_info& i) {
    PulseDevice d = common(PulseKind::sink, i);
    if (i.monitor_source != PA_INVALID_INDEX) d.monitorSource = i.monitor_source;
    return d;
}

// An error reply marks the lookup missing when the server knows no such device, and failed
// otherwise. An entry marks it found. The end-of-list reply leaves the earlier outcome, so a
// lookup with no entry keeps the outcome its caller preset.
template <class Info>
void lookupReply(pa_context* context, const Info* info, int eol, void* data) {
    auto* lookup = static_cast<DeviceLookup*>(data);
    if (eol < 0) {
        lookup->outcome = pa_context_errno(context) == PA_ERR_NOENTITY ? DeviceLookup::Outcome::missing
                                                                        : DeviceLookup::Outcome::failed;
    } else if (eol == 0 && info) {
        lookup->outcome = DeviceLookup::Outcome::found;
        lookup->device = deviceOf(*info);
    }
}

template <class Info>
void listReply(pa_context*, const Info* info, int eol, void* data) {
    // Each entry is appended; the end-of-list reply and error replies add nothing.
    if (eol == 0 && info) static_cast<std::vector<PulseDevice>*>(data)->push_back(deviceOf(*info));
}

// Each state change of a run() operation wakes wait(), which then rechecks whether all operations
// are finished.
void signalLoop(pa_operation*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); }

pa_operation* queryDevice(pa_context* c, PulseKind kind, uint32_t index, DeviceLookup* into) {
    return kind == PulseKind::source ? pa_context_get_source_info_by_index(c, index, lookupReply<pa_source_info>, into)
                                     : pa_context_get_sink_info_by_index(c, index, lookupReply<pa_sink_info>, into);
}

// A read started from the loop thread; deletes itself when its operation ends, and reports only a
// completed read.
template <class Result>
struct Later {
    std::function<void(const Result&)> done;
    Result result;

    // Runs on every state change of the operation; it deletes itself once the operation is done or
    // cancelled and reports only a completed one.
    static void ended(pa_operation* op, void* data) {
        const auto state = pa_operation_get_state(op);
        if (state == PA_OPERATION_RUNNING) return;
        auto* self = static_cast<Later*>(data);
        if (state == PA_OPERATION_DONE) self->done(self->result);
        delete self;
    }
    // Takes over `op`; a null one (the context is going away) reports nothing.
    static void watch(pa_operation* op, Later* self) {
        // A null operation means no reply will come, so the Later is deleted here and done is
        // never called.
        if (!op) {
            delete self;
            return;
        }
        // The state callback is set before the reference is dropped, so the Later is deleted only
        // through ended().
        pa_operation_set_state_callback(op, ended, self);
        pa_operation_unref(op);
    }
};

} // namespace

// ---- PulseConnection

PulseConnection::PulseConnection(std::optional<std::string> server, PulseEvents& events)
    : server_(std::move(server)), events_(events), loop_("morvaglint.pulse") {}

// Taken under the loop lock. loop_ is destroyed after this body, so its thread is still running
// while the context is dropped.
PulseConnection::~PulseConnection() {
    PulseLoop::Lock lock(loop_);
    dropContext();
}

int PulseConnection::lastError() const {
    // Lock takes a mutable loop; lastError_ is guarded by the loop lock like the other connection
    // fields.
    PulseLoop::Lock lock(const_cast<PulseLoop&>(loop_));
    return lastError_;
}

void PulseConnection::dropContext() {
    if (!context_) return;
    // The callbacks are cleared first, so the disconnect below reports nothing to PulseEvents.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

bool PulseConnection::connect() {
    assert(!loop_.inLoopThread());
    // connectMutex_ allows one attempt at a time and is taken before the loop lock, never inside
    // it.
    std::lock_guard guard(connectMutex_);
    PulseLoop::Lock lock(loop_);
    // A ready context is reused; a context in any other state is dropped and replaced.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    dropContext();

    pa_context* c = newContext(loop_);
    pa_context_set_state_callback(c, stateChanged, this);
    // NOAUTOSPAWN keeps libpulse from starting a server. A failure with no error code is reported
    // as a refused connection.
    if (pa_context_connect(c, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lastError_ = pa_context_errno(c) ? pa_context_errno(c) : PA_ERR_CONNECTIONREFUSED;
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_unref(c);
        return false;
    }
    // The wait ends when the context is ready or has failed or terminated; states still connecting
    // keep it waiting.
    auto settled = [c] {
        auto state = pa_context_get_state(c);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    const bool answered = loop_.wait(c, connectBound, settled);
    if (pa_context_get_state(c) != PA_CONTEXT_READY) {
        // An unanswered wait reports a timeout; otherwise the context's error is used, or a
        // refused connection when there is none.
        lastError_ = !answered ? PA_ERR_TIMEOUT : pa_context_errno(c) ? pa_context_errno(c) : PA_ERR_CONNECTIONREFUSED;
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
        return false;
    }
    // Example: the first connection is generation 1 and a reconnection after a loss is generation
    // 2. Resetting announcedLoss_ lets the next loss be reported once.
    context_ = c;
    ++generation_;
    announcedLoss_ = false;
    lastError_ = 0;
    pa_context_set_subscribe_callback(c, subscribed, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SOURCE);
    // The subscription's own reply is not awaited; failing to start it is not reported.
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    events_.connected(generation_);
    return true;
}

void PulseConnection::stateChanged(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    self->loop_.signal();
    // The signal comes first, so connect()'s wait rechecks even for a context not yet stored in
    // context_. After that, only the current context's failure goes further.
    if (context != self->context_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return;
    // A loss is reported once per generation, however many failing states follow.
    if (!self->announcedLoss_) {
        self->announcedLoss_ = true;
        self->events_.disconnected(self->generation_);
    }
}

void PulseConnection::subscribed(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    // Events from a context already dropped are ignored.
    if (context == self->context_) self->events_.changed(self->generation_, type, index);
}

// After connect() the context is checked again under the lock, because it may have failed in
// between. The extra reference keeps it alive while wait() releases the lock and another thread's
// connect() may drop it.
int PulseConnection::run(const std::function<std::vector<pa_operation*>(pa_context*)>& start, uint64_t* generation) {
    if (!connect()) return lastError();
    PulseLoop::Lock lock(loop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return PA_ERR_CONNECTIONTERMINATED;
    pa_context* c = pa_context_ref(context_);
    if (generation) *generation = generation_;
    std::vector<pa_operation*> ops = start(c);
    int error = 0;
    for (pa_operation* op : ops) {
        // A null operation gives the context's error; the operations that did start are still
        // tracked, so they can be cancelled below.
        if (op) pa_operation_set_state_callback(op, signalLoop, &loop_);
        else error = pa_context_errno(c);
    }
    auto finished = [&ops] {
        for (pa_operation* op : ops) {
            if (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
        }
        return true;
    };
    // When any operation failed to start, there is no wait. For example, if streams() starts four
    // reads and the third returns null, the other three are cancelled below.
    const bool answered = error == 0 && loop_.wait(c, readBound, finished);
    if (error == 0 && !answered) error = PA_ERR_TIMEOUT;
    for (pa_operation* op : ops) {
        if (!op) continue;
        // Operations still running after a timeout or a failed start are cancelled. One that ended
        // without completing (the connection went away) reports a terminated connection unless an
        // error is already set.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        else if (pa_operation_get_state(op) != PA_OPERATION_DONE && error == 0) error = PA_ERR_CONNECTIONTERMINATED;
        pa_operation_unref(op);
    }
    pa_context_unref(c);
    return error ? error : 0;
}

HwResult<PulseServerInfo> PulseConnection::serverInfo() {
    PulseServerInfo info;
    auto reply = [](pa_context*, const pa_server_info* i, void* data) {
        auto* out = static_cast<PulseServerInfo*>(data);
        out->defaultSource = text(i ? i->default_source_name : nullptr);
        out->defaultSink = text(i ? i->default_sink_name : nullptr);
    };
    // The reply fills info on the loop thread while run() waits, and info.generation gets the
    // generation the read ran on.
    if (int error = run([&](pa_context* c) { return std::vector{pa_context_get_server_info(c, reply, &info)}; },
                        &info.generation))
        return HwResult<PulseServerInfo>::failed(error);
    return info;
}

DeviceLookup PulseConnection::device(PulseKind kind, uint32_t index) {
    DeviceLookup lookup;
    // Preset so that a read that completes without an entry or an error counts as missing.
    lookup.outcome = DeviceLookup::Outcome::missing;
    if (int error = run([&](pa_context* c) { return std::vector{queryDevice(c, kind, index, &lookup)}; },
                        &lookup.generation)) {
        lookup.outcome = DeviceLookup::Outcome::failed;
        lookup.error = error;
    }
    return lookup;
}

DeviceLookup PulseConnection::device(PulseKind kind, const std::string& name) {
    DeviceLookup lookup;
    // As with the lookup by index, no entry and no error counts as missing.
    lookup.outcome = DeviceLookup::Outcome::missing;
    auto start = [&](pa_context* c) {
        return std::vector{kind == PulseKind::source
                               ? pa_context_get_source_info_by_name(c, name.c_str(), lookupReply<pa_source_info>, &lookup)
                               : pa_context_get_sink_info_by_name(c, name.c_str(), lookupReply<pa_sink_info>, &lookup)};
    };
    if (int error = run(start, &lookup.generation)) {
        lookup.outcome = DeviceLookup::Outcome::failed;
        lookup.error = error;
    }
    return lookup;
}

HwResult<std::vector<PulseDevice>> PulseConnection::devices(PulseKind kind, uint64_t* generation) {
    std::vector<PulseDevice> list;
    auto start = [&](pa_context* c) {
        return std::vector{kind == PulseKind::source ? pa_context_get_source_info_list(c, listReply<pa_source_info>, &list)
                                                     : pa_context_get_sink_info_list(c, listReply<pa_sink_info>, &list)};
    };
    if (int error = run(start, generation)) return HwResult<std::vector<PulseDevice>>::failed(error);
    return list;
}

// The four lists are read in one run() and merged only after all have completed.
HwResult<std::vector<PulseStream>> PulseConnection::streams() {
    struct Raw {
        uint32_t index;
        uint32_t client;
        uint32_t device;
        bool corked;
        PulseProps props;
    };
    struct Lists {
        std::vector<Raw> outputs;  // source outputs
        std::vector<Raw> inputs;   // sink inputs
        std::map<uint32_t, PulseProps> clients;
        std::set<uint32_t> monitors;
    } lists;
    auto output = [](pa_context*, const pa_source_output_info* i, int eol, void* data) {
        if (eol == 0 && i)
            static_cast<Lists*>(data)->outputs.push_back({i->index, i->client, i->source, i->corked != 0, propsOf(i->proplist)});
    };
    auto input = [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
        if (eol == 0 && i)
            static_cast<Lists*>(data)->inputs.push_back({i->index, i->client, i->sink, i->corked != 0, propsOf(i->proplist)});
    };
    auto client = [](pa_context*, const pa_client_info* i, int eol, void* data) {
        if (eol == 0 && i) static_cast<Lists*>(data)->clients[i->index] = propsOf(i->proplist);
    };
    auto source = [](pa_context*, const pa_source_info* i, int eol, void* data) {
        // Only indexes of sources that deviceOf counts as monitors are kept.
        if (eol == 0 && i && deviceOf(*i).monitor) static_cast<Lists*>(data)->monitors.insert(i->index);
    };
    auto start = [&](pa_context* c) {
        return std::vector{pa_context_get_source_output_info_list(c, output, &lists),
                           pa_context_get_sink_input_info_list(c, input, &lists),
                           pa_context_get_client_info_list(c, client, &lists),
                           pa_context_get_source_info_list(c, source, &lists)};
    };
    if (int error = run(start)) return HwResult<std::vector<PulseStream>>::failed(error);

    std::vector<PulseStream> out;
    auto add = [&](const Raw& raw, bool recording) {
        PulseStream stream;
        stream.recording = recording;
        // A stream without a client keeps client unset.
        if (raw.client != PA_INVALID_INDEX) stream.client = raw.client;
        stream.corked = raw.corked;
        // Only recording streams (source outputs) can be on a monitor; sink inputs never are.
        stream.onMonitor = recording && lists.monitors.contains(raw.device);
        stream.props = raw.props;
        if (auto it = lists.clients.find(raw.client); it != lists.clients.end())
            stream.props.insert(it->second.begin(), it->second.end());  // the stream's own values win
        out.push_back(std::move(stream));
    };
    // Source outputs come first, then sink inputs.
    for (const auto& raw : lists.outputs) add(raw, true);
    for (const auto& raw : lists.inputs) add(raw, false);
    return out;
}

Status PulseConnection::setDefault(PulseKind kind, const std::string& name) {
    int refused = 0;
    auto reply = [](pa_context* c, int success, void* data) {
        if (!success) *static_cast<int*>(data) = pa_context_errno(c);
    };
    auto start = [&](pa_context* c) {
        return std::vector{kind == PulseKind::source ? pa_context_set_default_source(c, name.c_str(), reply, &refused)
                                                     : pa_context_set_default_sink(c, name.c_str(), reply, &refused)};
    };
    // A failed run() takes precedence; otherwise the server's refusal, or 0 when it accepted.
    if (int error = run(start)) return error;
    return refused;
}

HwResult<uint32_t> PulseConnection::loadModule(const std::string& name, const std::string& arguments) {
    struct Reply {
        uint32_t index = PA_INVALID_INDEX;
        int error = 0;
    } reply;
    auto loaded = [](pa_context* c, uint32_t index, void* data) {
        auto* r = static_cast<Reply*>(data);
        r->index = index;
        if (index == PA_INVALID_INDEX) r->error = pa_context_errno(c);
    };
    auto start = [&](pa_context* c) {
        return std::vector{pa_context_load_module(c, name.c_str(), arguments.c_str(), loaded, &reply)};
    };
    if (int error = run(start)) return HwResult<uint32_t>::failed(error);
    // An invalid index with no error code becomes PA_ERR_UNKNOWN, so a failure is never reported
    // as 0.
    if (reply.index == PA_INVALID_INDEX) return HwResult<uint32_t>::failed(reply.error ? reply.error : PA_ERR_UNKNOWN);
    return reply.index;
}

void PulseConnection::unloadModule(uint32_t index) {
    // Any error, and whether the server unloaded the module, is discarded after the bounded wait.
    run([&](pa_context* c) { return std::vector{pa_context_unload_module(c, index, nullptr, nullptr)}; });
}

// Must be called with the loop locked. Without a context nothing is started and done is never
// called. The generation is taken now, when the read starts.
void PulseConnection::serverInfoLater(std::function<void(const PulseServerInfo&)> done) {
    if (!context_) return;
    auto* later = new Later<PulseServerInfo>{std::move(done), {}};
    later->result.generation = generation_;
    auto reply = [](pa_context*, const pa_server_info* i, void* data) {
        auto* self = static_cast<Later<PulseServerInfo>*>(data);
        self->result.defaultSource = text(i ? i->default_source_name : nullptr);
        self->result.defaultSink = text(i ? i->default_sink_name : nullptr);
    };
    Later<PulseServerInfo>::watch(pa_context_get_server_info(context_, reply, later), later);
}

void PulseConnection::deviceLater(PulseKind kind, uint32_t index, std::function<void(const DeviceLookup&)> done) {
    if (!context_) return;
    auto* later = new Later<DeviceLookup>{std::move(done), {}};
    // Preset as missing for the same reason as the blocking lookups.
    later->result.outcome = DeviceLookup::Outcome::missing;
    later->result.generation = generation_;
    Later<DeviceLookup>::watch(queryDevice(context_, kind, index, &later->result), later);
}

} // namespace morvaglint::recorder
