/*
 * Tests asyncCall and Owner together: a job posted to a work executor runs there, and its return
 * value or thrown exception comes back as a Result. The callback for that Result runs on the
 * owner's executor. Nothing runs once the owner has been destroyed. ManualExecutor and ManualClock
 * let the tests step queues and time by hand, while one test uses a real SerialQueue and polls.
 */
#include "app/kit/support/Async.h"

#include "app/kit/service/APIError.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morvaglint::app;
using namespace std::chrono_literals;

namespace {

// Minimal owner whose Owner member ties it to an executor, with replies recording what callbacks
// delivered, in order.
struct Owned {
    explicit Owned(Executor& executor) : owner(executor, *this) {}
    std::vector<std::string> replies;
    Owner<Owned> owner;
};

} // namespace

TEST(AsyncCall, RunsTheJobOnTheWorkQueueAndRepliesOnTheOwnersExecutor) {
    ManualClock clock;
    ManualExecutor main(clock), work(clock);
    Owned owned(main);
    bool ranOnWork = false;
    asyncCall(work, [&] {
        ranOnWork = work.isCurrent();
        return 42;
    }).then(owned.owner, [](Owned& self, Result<int> result) {
        self.replies.push_back(result.ok() ? std::to_string(*result.value()) : result.errorText());
    });
    asyncCall(work, []() -> std::string { throw APIError::unauthorized(); })
        .then(owned.owner, [](Owned& self, Result<std::string> result) {
            const auto error = result.errorAs<APIError>();
            self.replies.push_back(error && error->kind() == APIError::Kind::unauthorized ? "unauthorized" : "?");
        });
    // A job returning nothing yields Result<std::monostate>, and a non-APIError exception still
    // reaches the reply through errorText, giving "broken (other)".
    asyncCall(work, [] { throw std::runtime_error("broken"); }).then(owned.owner, [](Owned& self, Result<std::monostate> r) {
        self.replies.push_back(r.errorText() + (r.errorAs<APIError>() ? " (api)" : " (other)"));
    });

    // Nothing is queued on main yet, because a reply is posted only after its job finishes on
    // work.
    EXPECT_EQ(main.runPending(), 0u) << "nothing replies before the job ran";
    // All three jobs run, including the two that threw, and each still produces one reply.
    EXPECT_EQ(work.runPending(), 3u);
    EXPECT_TRUE(ranOnWork);
    EXPECT_TRUE(owned.replies.empty()) << "replies wait for the owner's executor";
    EXPECT_EQ(main.runPending(), 3u);
    EXPECT_EQ(owned.replies, (std::vector<std::string>{"42", "unauthorized", "broken (other)"}));
}

TEST(AsyncCall, AnOwnerGoneBeforeTheJobOrBeforeTheReplyGetsNothing) {
    ManualClock clock;
    ManualExecutor main(clock), work(clock);
    int jobs = 0;
    int replies = 0;
    {
        // Gone before the job ran: the job is skipped.
        auto owned = std::make_unique<Owned>(main);
        asyncCall(work, [&] { ++jobs; }).then(owned->owner, [&](Owned&, Result<std::monostate>) { ++replies; });
        // Resetting before work runs means the job itself is skipped, so jobs stays 0.
        owned.reset();
        work.runPending();
        main.runPending();
    }
    EXPECT_EQ(jobs, 0);
    {
        // Gone after the job ran: its reply is dropped.
        auto owned = std::make_unique<Owned>(main);
        asyncCall(work, [&] { ++jobs; }).then(owned->owner, [&](Owned&, Result<std::monostate>) { ++replies; });
        work.runPending();
        // This time the job has already run (jobs becomes 1), but its reply is dropped, so replies
        // stays 0.
        owned.reset();
        main.runPending();
    }
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(replies, 0);
}

TEST(AsyncCall, OnARealQueueTheReplyStillComesOnTheOwnersExecutor) {
    ManualClock clock;
    ManualExecutor main(clock);
    main.runPending();
    Owned owned(main);
    {
        SerialQueue work("app.morvaglint.test", "mv-test");
        asyncCall(work, [&] { return work.isCurrent(); }).then(owned.owner, [&](Owned& self, Result<bool> onWork) {
            self.replies.push_back(*onWork.value() && main.isCurrent() ? "ok" : "wrong thread");
        });
        // The real queue finishes on another thread, so main is polled for up to ten seconds; the
        // reply only runs inside main.runPending.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (owned.replies.empty() && std::chrono::steady_clock::now() < end) main.runPending();
    }
    EXPECT_EQ(owned.replies, std::vector<std::string>{"ok"});
}

TEST(OwnerHandle, DelayedTasksRunAtTheirTimeWhileTheOwnerLives) {
    ManualClock clock;
    ManualExecutor main(clock);
    auto owned = std::make_unique<Owned>(main);
    const auto handle = owned->owner.handle();
    handle.postAfter(5s, [](Owned& self) { self.replies.push_back("5s"); });
    // At 4s the task due at 5s has not run; advancing 1s more reaches its time and it runs.
    main.advance(4s);
    EXPECT_TRUE(owned->replies.empty());
    main.advance(1s);
    EXPECT_EQ(owned->replies, std::vector<std::string>{"5s"});
    handle.postAfter(1s, [](Owned& self) { self.replies.push_back("late"); });
    owned.reset();
    // The handle outlives the owner and reports it gone, so the pending "late" task is expected to
    // be discarded when its time passes.
    EXPECT_TRUE(handle.gone());
    main.advance(2s); // must not touch the destroyed owner
}
