// The controller's header first: it cannot be read with Qt's keyword macros in force.
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"
#include "app/ui/notifications/NotificationTarget.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;
using morvaglint::app::test::TempDir;
using Proposal = NotificationTarget::Proposal;

namespace {

struct IdleRecorder : RecorderControl {
    Json request(const Json&, std::chrono::milliseconds) override { return Json{{"ok", true}, {"state", "idle"}}; }
    void ensureDaemon() override {}
};

// Every request gets status 404 with an empty JSON object, so the controller reaches no service.
struct NoService : HTTPTransport {
    HTTPResponse send(const HTTPRequest&) override { return HTTPResponse{404, "{}"}; }
};

} // namespace

// Each proposal field of the controller answers for its own notifications and no other's.
TEST(ControllerTarget, EachProposalIsOpenWhileItsFieldIsSet) {
    TempDir data;
    ManualClock clock;
    ManualExecutor main{clock};
    main.runPending();
    MemoryUserDefaults defaults;
    AppController::Seams seams{main, defaults};
    seams.clock = &clock;
    // The recorder, uploads and service queues all share the one manual executor, so work posted
    // to any of them runs only when the test runs it on the main executor.
    seams.recorderQ = seams.uploadsQ = seams.serviceQ = &main;
    AppController controller(AppConfig(data.path(), data / "bin/morvaglint-recorder", "http://service.test", "1.2.0", "12"),
                             std::make_shared<IdleRecorder>(), std::make_shared<MemoryTokenStore>(),
                             std::make_shared<NoService>(), std::move(seams));
    // The target reads the controller's state; isOpen is asked after each showState below.
    ControllerTarget target(controller);

    const WallTime now = clock.now();
    const SteadyTime uptime = clock.uptime();
    struct Case {
        Proposal proposal;
        Shown state;
    };
    // Each case sets exactly one of the five proposal fields; for example, setting stopProposal to
    // "Zoom" must make isOpen(stop) true and the other four false.
    const Case cases[] = {
        {Proposal::start, {.startProposal = "Zoom"}},
        {Proposal::stop, {.stopProposal = "Zoom"}},
        {Proposal::autoRecording, {.autoRecording = AutoRecording{"Zoom", now}}},
        {Proposal::notLesson, {.notLesson = NotLessonAlert{"rec", "Zoom", std::nullopt, uptime, std::nullopt}}},
        {Proposal::newCall, {.newCall = "Zoom"}},
    };
    const Proposal all[] = {Proposal::start, Proposal::stop, Proposal::autoRecording, Proposal::notLesson,
                            Proposal::newCall};
    for (const Case& c : cases) {
        showState(controller, c.state);
        for (Proposal p : all) EXPECT_EQ(target.isOpen(p), p == c.proposal) << int(c.proposal) << " " << int(p);
    }
    // An empty state clears every field, so no proposal may read as open.
    showState(controller, {});
    for (Proposal p : all) EXPECT_FALSE(target.isOpen(p)) << int(p);
}
