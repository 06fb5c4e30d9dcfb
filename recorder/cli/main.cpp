// morvaglint-recorder: the command line and, with "daemon", the recording service.
#include "recorder/cli/Args.h"
#include "recorder/cli/Daemon.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/SystemPlatform.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

using namespace morvaglint::recorder;

namespace {

int fail(const std::string& message) {
    std::cerr << "morvaglint-recorder: " << message << std::endl;
    return 1;
}

int runDaemon(const Args& args) {
    Daemon::blockSignals(); // before the platform and the recorder start their threads

    const auto dataDir = args.dataDir();
    SystemPlatform system(std::nullopt, std::nullopt, [](const std::string& line) { logLine(2, line); });
    LiveRecorder recorder(dataDir, system.platform());
    LiveCapture capture(recorder);
    Daemon daemon(dataDir, capture);
    return daemon.run();
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writes to a departed peer fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Args args(argc, argv);
    try {
        if (args.command == "daemon") return runDaemon(args);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return fail("unknown command " + args.command);
}
