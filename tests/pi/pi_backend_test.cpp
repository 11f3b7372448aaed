// The library build (hardware/pi.cpp against wiringPi and pigpio) on the
// fake libraries, cablerig-pi-fake, against the simulator: the same console
// output, exit status and trace where a library cannot start, for each
// signal the controller hooks through pigpio, and from the safe-output
// program. The golden session is golden.session_pi (tests/golden/).
//
// The fakes make what the real libraries do by default loud: wiringPi 2
// ends the program itself when its set-up fails unless WIRINGPI_CODES is
// set, and pigpio ends it on every signal the program has not given a
// function, so a hook the backend forgets, or registers the wrong way, shows
// here as another exit.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/sim_process.h"

namespace {

using simtest::Options;
using simtest::SimProcess;

struct Ended {
    int status;
    std::string output;
    std::string errors;
    std::string trace;
};

Ended finished(SimProcess& process, int status) {
    return Ended{status, process.output(), process.errors(), process.trace()};
}

Options onPi(Options o) {
    o.binary = CABLERIG_PI_FAKE_PATH;
    return o;
}

void expectSame(const Ended& pi, const Ended& sim) {
    EXPECT_EQ(pi.status, sim.status);
    EXPECT_EQ(pi.output, sim.output);
    EXPECT_EQ(pi.errors, sim.errors);
    EXPECT_EQ(pi.trace, sim.trace);
}

// A library that cannot start: its message without a line end, exit status
// 1, and nothing called after it (gpioInitialise never after a failed
// wiringPiSetup).
TEST(PiBackend, ALibraryThatCannotStartEndsTheControllerWithItsMessage) {
    struct Case {
        const char* fail;
        const char* message;
        const char* trace;
    };
    const Case cases[] = {
        {"wiringPiSetup", "Could not run wiringPiSetup!", "0 wiringPiSetup\n"},
        {"gpioInitialise", "Could not run gpioInitialise!", "0 wiringPiSetup\n0 gpioInitialise\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        Options o;
        o.fail = c.fail;
        SimProcess sim(o);
        SimProcess pi(onPi(o));
        const Ended simRun = finished(sim, sim.wait());
        const Ended piRun = finished(pi, pi.wait());
        EXPECT_EQ(piRun.status, 1);
        EXPECT_EQ(piRun.output, c.message);
        EXPECT_EQ(piRun.errors, "");
        EXPECT_EQ(piRun.trace, c.trace);
        expectSame(piRun, simRun);
    }
}

// Each immediate-stop signal, hooked through gpioSetSignalFunc, ends the
// idle controller as on the simulator: its report, its exit status 128 + N,
// the outputs off in the trace.
TEST(PiBackend, EachStopSignalReachesTheControllerThroughPigpio) {
    for (int signum : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signum);
        std::vector<Ended> runs;
        for (const Options& o : {Options{}, onPi(Options{})}) {
            SimProcess controller(o);
            ASSERT_TRUE(controller.waitForStartUp()) << controller.errors();
            controller.sendSignal(signum);
            runs.push_back(finished(controller, controller.wait()));
        }
        EXPECT_EQ(runs[1].status, 128 + signum);
        expectSame(runs[1], runs[0]);
    }
}

// Resume, abort and hold while idle change nothing (a resume when nothing
// is held, an abort when nothing is armed, a hold that no step meets), and
// SIGINT then ends the controller in order: each reached the controller's
// own handler, none pigpio's fatal default. Each is sent where its outcome
// does not hang on when it lands: a resume before a command (a resume
// landing later finds nothing held), an abort and a hold only after it
// (an abort landing during the command would cut it short).
TEST(PiBackend, HoldResumeAbortAndSigintReachTheControllerThroughPigpio) {
    std::vector<Ended> runs;
    for (const Options& o : {Options{}, onPi(Options{})}) {
        SimProcess controller(o);
        ASSERT_TRUE(controller.waitForStartUp()) << controller.errors();
        controller.sendSignal(SIGCONT);
        ASSERT_TRUE(controller.sendCommand("X,10\r")) << controller.errors();
        for (int signum : {SIGUSR1, SIGTSTP}) controller.sendSignal(signum);
        runs.push_back(finished(controller, controller.stop()));
        // The move of ten steps on the virtual clock may have ended before
        // the hold came: then it came at idle, and says so. Either way it
        // reached the controller and changed nothing; only when it came
        // differs from run to run.
        const std::string dropped =
            "cablerig: SIGTSTP: no command is under way, nothing to hold: ignored (a hold acts "
            "only on a running command)\n";
        std::string& errors = runs.back().errors;
        if (errors.find(dropped) != std::string::npos)
            errors.erase(errors.find(dropped), dropped.size());
    }
    EXPECT_EQ(runs[1].status, 0);
    EXPECT_NE(runs[1].output.find("Moving to X=10"), std::string::npos) << runs[1].output;
    expectSame(runs[1], runs[0]);
}

// A closed standard output: the controller's next write meets SIGPIPE,
// which the backend ignores itself once pigpio owns the signals, so the
// write fails and the controller goes on taking commands.
TEST(PiBackend, AClosedOutputDoesNotEndTheController) {
    Options o = onPi(Options{});
    o.stdoutPipe = true;
    SimProcess pi(o);
    ASSERT_TRUE(simtest::eventually([&] {
        return pi.readFile("CablerigStatus.json").find("\"state\": \"idle\"") != std::string::npos;
    })) << pi.errors();
    pi.closeStdout();
    for (const char* command : {"X,100\r", "INIT\r"}) {
        ASSERT_TRUE(pi.sendCommand(command)) << command << pi.errors();
    }
    EXPECT_EQ(pi.stop(), 0) << pi.errors();
    EXPECT_EQ(pi.errors(), "");
}

// cablerig-safe-outputs-pi on the fakes: every pin driven to its off level
// and every servo's pulses off, call for call as the simulator's program
// traces them, and a library that cannot start leaves its own outputs named
// as not safe. The Pi build's report of a pigpio that cannot start adds its
// likely causes.
TEST(PiBackend, SafeOutputsProgramMakesTheSameCallsAsTheSimulators) {
    struct Case {
        const char* fail;
        int status;
        bool sameReport;
    };
    // What each backend's controller records before its first pin: the
    // default rig's outputs.
    const auto recordOf = [](const char* backend) {
        return std::string("cablerig-outputs 1\npid 4242\nbackend ") + backend +
               "\nrun_state 26 high\npin 24 low\npin 25 low\npin 30 low\npin 21 low\npin 22 "
               "low\npin 23 low\npin 26 low\npin 15 low\npin 16 low\npin 1 low\npin 4 "
               "low\npin 13 low\npin 14 low\npin 12 low\npin 3 low\nservo 16\nservo 17\nservo "
               "27\nend\n";
    };
    const auto sameBackendWord = [](std::string text) {
        const std::string pi = "(pi backend)";
        const std::size_t at = text.find(pi);
        if (at != std::string::npos) text.replace(at, pi.size(), "(sim backend)");
        return text;
    };
    for (const Case& c :
         {Case{"", 0, true}, Case{"wiringPiSetup", 1, true}, Case{"gpioInitialise", 1, false}}) {
        SCOPED_TRACE(c.fail);
        Options o;
        o.fail = c.fail;
        o.binary = CABLERIG_SAFE_OUTPUTS_SIM_PATH;
        o.files = {{"CablerigOutputs.txt", recordOf("sim")}};
        SimProcess sim(o);
        o.binary = CABLERIG_SAFE_OUTPUTS_PI_FAKE_PATH;
        o.files = {{"CablerigOutputs.txt", recordOf("pi")}};
        SimProcess pi(o);
        const Ended simRun = finished(sim, sim.wait());
        const Ended piRun = finished(pi, pi.wait());
        EXPECT_EQ(piRun.status, c.status) << piRun.errors;
        EXPECT_EQ(piRun.trace, simRun.trace);
        EXPECT_NE(simRun.trace.find("gpioInitialise"), std::string::npos) << simRun.trace;
        if (c.sameReport) {
            EXPECT_EQ(sameBackendWord(piRun.output), simRun.output);
            EXPECT_EQ(piRun.errors, simRun.errors);
        } else {
            EXPECT_NE(piRun.errors.find("servo GPIO 16: pulses NOT stopped: gpioInitialise "
                                        "failed (pigpiod running?"),
                      std::string::npos)
                << piRun.errors;
        }
    }
}

}  // namespace
