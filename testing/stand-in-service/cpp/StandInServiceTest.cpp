/*
 * Tests StandInService end to end against a real child process. One test gets a token, makes an
 * authorized request and reads the journal, then checks that leaving scope stops and reaps the
 * child. Another checks that --prefix reaches both baseURL and the served routes, and that a
 * failing control call throws. A third runs two instances side by side, each on its own port with
 * its own state.
 */
#include "StandInService.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace morvaglint::testing {
namespace {

TEST(StandInService, ServesTheApiAndStopsWithTheObject) {
    pid_t pid = -1;
    {
        StandInService service;
        pid = service.pid();
        ASSERT_GT(service.port(), 0);
        EXPECT_EQ(service.baseURL(), "http://127.0.0.1:" + std::to_string(service.port()));

        std::string token = service.token();
        auto me = service.request("GET", "/api/v1/device/self", {},
                                  {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}});
        EXPECT_EQ(me.status, 200);
        EXPECT_EQ(me.headers.at("content-type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(me.body).at("user").at("email"), "anna@example.test");

        auto journal = service.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].at("path"), "/api/v1/device/self");
        // The bearer token must not appear anywhere in the serialized journal entry.
        EXPECT_EQ(journal[0].dump().find(token), std::string::npos);
    }
    // kill with signal 0 only checks whether the process exists, and ESRCH means it does not; a
    // zombie left unreaped would still count as existing.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the stand-in must be stopped and reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST(StandInService, PassesOptionsAndReportsControlErrors) {
    StandInService service({"--prefix", "/svc/"});
    EXPECT_EQ(service.baseURL(), "http://127.0.0.1:" + std::to_string(service.port()) + "/svc");
    // Before a release is registered, the download route answers 404.
    EXPECT_EQ(service.request("GET", "/svc/download/linux/latest.json").status, 404);
    service.control("POST", "release", {{"platform", "linux"}, {"release", {{"version", "0.2.0"}}}});
    auto release = service.request("GET", "/svc/download/linux/latest.json");
    EXPECT_EQ(release.status, 200);
    EXPECT_EQ(nlohmann::json::parse(release.body).at("url"), service.baseURL() + "/download/linux");
    // An unknown control path returns a status of 300 or more, which control turns into an
    // exception.
    EXPECT_THROW(service.control("POST", "no-such-thing"), std::runtime_error);
}

TEST(StandInService, ManyStartInParallelOnTheirOwnPorts) {
    StandInService a, b;
    EXPECT_NE(a.port(), b.port());
    a.control("POST", "release", {{"platform", "linux"}, {"release", {{"version", "1"}}}});
    // A release set on a does not reach b, so their state is separate.
    EXPECT_EQ(b.request("GET", "/download/linux/latest.json").status, 404);
}

}  // namespace
}  // namespace morvaglint::testing
