#pragma once
// Serial work queues: the one way recorder objects get a thread. Real ones (SerialQueue) run a thread of
// their own; virtual ones (VirtualScheduler) run on the test thread under virtual time.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace morvaglint::recorder {

// A repeating timer; destroying it cancels it. After cancel() returns no new firing starts; one already
// running on its queue finishes.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

// Counts outstanding jobs; wait() returns when the count is back to 0 or the timeout passed.
// Any thread. Virtual schedulers make groups whose wait drives virtual time instead of blocking.
class Group {
public:
    Group() = default;
    virtual ~Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void enter();
    void leave();
    int pending() const;
    // True when the count reached 0 before the timeout (seconds).
    virtual bool wait(double timeoutSeconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable zero_;
    int count_ = 0;
};

// A serial queue: tasks run one at a time, in the order they became due. Every method may be called
// from any thread. An exception escaping an async task or a timer ends the program, as on any thread.
class Executor {
public:
    virtual ~Executor() = default;

    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> task) = 0;
    // Runs the task on the queue and waits for it. Calling it from the queue itself is a programming
    // error (a deadlock), caught in debug builds. Exceptions thrown by the task reach the caller.
    virtual void sync(const std::function<void()>& task) = 0;
    virtual void asyncAfter(double seconds, std::function<void()> task) = 0;
    // First firing after `first` seconds, then every `interval` seconds, no leeway.
    virtual std::unique_ptr<Timer> repeating(double first, double interval, std::function<void()> handler) = 0;
    // True while the calling code runs as a task of this queue.
    virtual bool isCurrent() const = 0;

    // Runs the job as a member of the group: entered now, left when the job has run.
    void async(Group& group, std::function<void()> task);

    // sync() that hands back the task's result.
    template <class F>
    auto syncResult(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            sync([&] { f(); });
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }
};

// Makes a queue with the given label: real threads in the program, virtual ones in tests.
using QueueFactory = std::function<std::unique_ptr<Executor>(const std::string& label)>;
using GroupFactory = std::function<std::unique_ptr<Group>()>;

} // namespace morvaglint::recorder
