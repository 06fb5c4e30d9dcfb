// morvaglint-recorder: the command line and, with "daemon", the recording service.
#include "recorder/cli/Args.h"
#include "recorder/cli/Process.h"
#include "recorder/cli/Cmd.h"
#include "recorder/cli/Commands.h"
#include "recorder/cli/Daemon.h"
#include "recorder/cli/DevSim.h"
#include "recorder/cli/Devices.h"
#include "recorder/cli/SelfTest.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/SystemPlatform.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace morvaglint::recorder;

namespace {

// stdout is flushed first so earlier output comes before the error when both streams share a
// terminal or file. This ends the process with status 1.
[[noreturn]] void fail(const std::string& message) {
    std::cout.flush();
    std::cerr << "morvaglint-recorder: " << message << std::endl;
    std::exit(1);
}

int runDaemon(const Args& args) {
    Process::blockInterruptingSignals(); // before the platform and the recorder start their threads
    // Room for the recording's files and streams however many clients connect (they are capped far below).
    raiseDescriptorLimit();

    // The recorder uses the platform, the capture wraps the recorder and the daemon wraps the
    // capture. Destruction runs in reverse, so the daemon goes before what it uses.
    const auto dataDir = args.dataDir();
    // The callback hands the platform's log lines on to logLine.
    SystemPlatform system(std::nullopt, std::nullopt, [](const std::string& line) { logLine(2, line); });
    LiveRecorder recorder(dataDir, system.platform());
    LiveCapture capture(recorder);
    Daemon daemon(dataDir, capture);
    return daemon.run();
}

int runSelfTest(const Args& args) {
    SystemPlatform system;
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    SelfTest test(args, SelfTest::Host{
                            system.platform(),
                            std::cout,
                            tmp && *tmp ? tmp : "/tmp",
                            SelfTest::launch,
                            [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
                            [&args]() -> std::optional<Json> {
                                // Status probe for the self-test: it gives nothing when no daemon
                                // runs. A CLIError during the exchange also gives nothing instead
                                // of ending the self-test.
                                if (!Cmd::daemonAlive(args)) return std::nullopt;
                                try {
                                    return Cmd::exchange(args, Json{{"cmd", "status"}}, 15);
                                } catch (const CLIError&) {
                                    return std::nullopt;
                                }
                            },
                        });
    return test.run();
}

int runDevices(const Args& args) {
    SystemPlatform system;
    const Json info = Devices::info(system.audio(), system.microphone(), static_cast<int32_t>(::getpid()));
    // --json prints the machine-readable form; otherwise the same information is printed as text.
    if (args.flag("--json"))
        Cmd::printJSON(info, std::cout);
    else
        Devices::printHuman(info, std::cout);
    return 0;
}

int runDeviceChange(const Args& args) {
    // Before the platform starts its threads, so the signals wait for the simulator to take them.
    Process::blockInterruptingSignals();
    SystemPlatform system;
    DevSim simulator(DevSim::Host{system.audio(), std::cout, [] { return std::chrono::system_clock::now(); },
                                  DevSim::waitForSignal});
    // The hold time is 8 seconds when secondsOption yields nothing for --hold.
    return simulator.run(args.flag("--input"),
                         Commands::secondsOption(args, "--hold", Commands::maxSeconds).value_or(8));
}

int dispatch(const Args& args, const char* argv0) {
    const std::string& command = args.command;
    if (command == "daemon") return runDaemon(args);
    if (Commands::isClientCommand(command)) return Commands::runClient(args, std::cout, Cmd::ownExecutable(argv0));
    if (command == "selftest") return runSelfTest(args);
    if (command == "devices") return runDevices(args);
    if (command == "simulate-device-change") return runDeviceChange(args);
    // No command or any help form prints usage and succeeds. Any other unknown command fails with
    // the usage text on stderr.
    if (command.empty() || command == "help" || command == "-h" || command == "--help") {
        std::cout << Commands::usage() << "\n";
        return 0;
    }
    // fail never returns, so the function needs no return after it.
    fail("unknown command " + command + "\n\n" + Commands::usage());
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each stdout line reach a pipe as soon as it ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writes to a departed peer fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Args args(argc, argv);
    int status = 0;
    try {
        // With argc 0 there is no argv[0], so the program's own name is passed instead.
        status = dispatch(args, argc > 0 ? argv[0] : "morvaglint-recorder");
    } catch (const std::exception& e) {
        // Any std::exception escaping a command becomes one error line and exit status 1.
        fail(e.what());
    }
    // Flushed before returning, after the command's output is complete.
    std::cout.flush();
    return status;
}
