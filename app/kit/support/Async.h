#pragma once
// One way to do work elsewhere and reply: a job runs on a work executor and its Result comes back as one
// task on its owner's executor, dropped once the owner has gone.
//
//     asyncCall(workQ, [api, stop] { return api->me(stop); })
//         .then(owner, [](AppController& self, Result<ServerAPI::Me> me) { ... });
#include "app/kit/support/Executor.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvaglint::app {

// A job's value or the exception it threw. A job returning nothing gives Result<std::monostate>.
template <class T> class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::exception_ptr error) { return Result(std::move(error)); }

    // Runs `job`, keeping what it throws.
    template <class Job> static Result of(Job&& job) {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
                job();
                return Result(T{});
            } else {
                return Result(job());
            }
        } catch (...) {
            return failure(std::current_exception());
        }
    }

    bool ok() const { return std::holds_alternative<T>(value_); }
    const T* value() const { return std::get_if<T>(&value_); }
    T* value() { return std::get_if<T>(&value_); }
    std::exception_ptr error() const {
        const auto* error = std::get_if<std::exception_ptr>(&value_);
        return error ? *error : nullptr;
    }
    // The error when it is an E (or derived from one).
    template <class E> std::optional<E> errorAs() const {
        if (ok()) return std::nullopt;
        try {
            std::rethrow_exception(error());
        } catch (const E& error) {
            return error;
        } catch (...) {
            return std::nullopt;
        }
    }
    // The error's what(); empty for a value.
    std::string errorText() const {
        if (ok()) return {};
        try {
            std::rethrow_exception(error());
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "unknown error";
        }
    }

private:
    explicit Result(std::exception_ptr error) : value_(std::move(error)) {}
    std::variant<T, std::exception_ptr> value_;
};

template <class Job> using JobResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<Job&>>, std::monostate, std::invoke_result_t<Job&>>;

// What replies reach: an object living on `executor`, for as long as its Owner lives. Made and destroyed on
// the owner's executor; post() and the copies it hands out work from any thread.
template <class Self> class Owner {
public:
    Owner(Executor& executor, Self& self) : executor_(&executor), self_(&self) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    // A copyable way back, for tasks that outlive this call.
    class Handle {
    public:
        // Runs `task` on the owner's executor unless the owner has gone by then.
        void post(std::function<void(Self&)> task) const {
            executor_->post([alive = alive_, self = self_, task = std::move(task)] {
                if (alive.lock()) task(*self);
            });
        }
        void postAfter(std::chrono::nanoseconds delay, std::function<void(Self&)> task) const {
            executor_->postAfter(delay, [alive = alive_, self = self_, task = std::move(task)] {
                if (alive.lock()) task(*self);
            });
        }
        bool gone() const { return alive_.expired(); }
        // The owner, or null once it has gone; only on the owner's executor, where it cannot go meanwhile.
        Self* get() const { return alive_.expired() ? nullptr : self_; }
        Executor& executor() const { return *executor_; }

    private:
        friend class Owner;
        Handle(Executor* executor, std::weak_ptr<void> alive, Self* self)
            : executor_(executor), alive_(std::move(alive)), self_(self) {}
        Executor* executor_;
        std::weak_ptr<void> alive_;
        Self* self_;
    };

    Handle handle() const { return Handle(executor_, alive_, self_); }
    void post(std::function<void(Self&)> task) const { handle().post(std::move(task)); }

private:
    Executor* executor_;
    Self* self_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// A job bound to a work executor, waiting for where its reply goes.
template <class Job> class AsyncCall {
public:
    using Value = JobResult<Job>;

    AsyncCall(Executor& work, Job job) : work_(work), job_(std::move(job)) {}

    // Runs the job on the work executor, then `reply(self, result)` on the owner's executor. Neither runs
    // once the owner has gone; a job already running finishes, and its result is dropped.
    template <class Self, class Reply> void then(const typename Owner<Self>::Handle& owner, Reply reply) && {
        work_.post([owner, job = std::move(job_), reply = std::move(reply)]() mutable {
            if (owner.gone()) return;
            auto result = std::make_shared<Result<Value>>(Result<Value>::of(job));
            owner.post([result, reply = std::move(reply)](Self& self) mutable { reply(self, std::move(*result)); });
        });
    }
    template <class Self, class Reply> void then(const Owner<Self>& owner, Reply reply) && {
        std::move(*this).template then<Self>(owner.handle(), std::move(reply));
    }

private:
    Executor& work_;
    Job job_;
};

template <class Job> AsyncCall<std::decay_t<Job>> asyncCall(Executor& work, Job&& job) {
    return AsyncCall<std::decay_t<Job>>(work, std::forward<Job>(job));
}

} // namespace morvaglint::app
