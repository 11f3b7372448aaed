// The fake wiringPi and pigpio answer as their documentation says, so that a
// Pi backend that passes against them relies on nothing the real libraries
// would not do: pigpio's return codes at the ends of each range, its fatal
// default for a signal without a function, and wiringPi's refusal of a pin
// written before the set-up or before it is an output.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

extern "C" {
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
typedef void (*gpioSignalFunc_t)(int signum);
int gpioInitialise(void);
void gpioTerminate(void);
int gpioSetSignalFunc(unsigned signum, gpioSignalFunc_t f);
int gpioServo(unsigned user_gpio, unsigned pulsewidth);
}

namespace {

constexpr int PI_BAD_USER_GPIO = -2;
constexpr int PI_BAD_PULSEWIDTH = -7;
constexpr int PI_BAD_SIGNUM = -22;
constexpr int PI_NOT_INITIALISED = -31;

volatile std::sig_atomic_t seen = 0;
void note(int signum) {
    seen = signum;
}

TEST(FakePigpio, AnswersAsDocumented) {
    EXPECT_EQ(gpioServo(16, 1500), PI_NOT_INITIALISED);
    EXPECT_EQ(gpioSetSignalFunc(SIGINT, note), PI_NOT_INITIALISED);
    ASSERT_GE(gpioInitialise(), 0) << "the version";

    struct Servo {
        unsigned gpio;
        unsigned width_us;
        int result;
    };
    for (const Servo& c :
         {Servo{16, 0, 0}, Servo{16, 500, 0}, Servo{16, 2500, 0}, Servo{31, 1500, 0},
          Servo{16, 499, PI_BAD_PULSEWIDTH}, Servo{16, 2501, PI_BAD_PULSEWIDTH},
          Servo{16, 1, PI_BAD_PULSEWIDTH}, Servo{32, 1500, PI_BAD_USER_GPIO}}) {
        EXPECT_EQ(gpioServo(c.gpio, c.width_us), c.result) << c.gpio << " " << c.width_us;
    }
    EXPECT_EQ(gpioSetSignalFunc(63, nullptr), 0);
    EXPECT_EQ(gpioSetSignalFunc(64, note), PI_BAD_SIGNUM);

    gpioTerminate();
    EXPECT_EQ(gpioServo(16, 1500), PI_NOT_INITIALISED);
    EXPECT_GE(gpioInitialise(), 0) << "started again after gpioTerminate";
    gpioTerminate();
}

// A registered function runs with the signal's number; once cancelled, the
// same signal ends the process as pigpio's default does.
TEST(FakePigpio, ASignalWithoutAFunctionIsFatal) {
    ASSERT_GE(gpioInitialise(), 0);
    ASSERT_EQ(gpioSetSignalFunc(SIGUSR2, note), 0);
    std::raise(SIGUSR2);
    EXPECT_EQ(seen, SIGUSR2);
    ASSERT_EQ(gpioSetSignalFunc(SIGUSR2, nullptr), 0);
    EXPECT_EXIT(std::raise(SIGUSR2), ::testing::ExitedWithCode(1),
                "signal " + std::to_string(SIGUSR2) + " has no function");
    gpioTerminate();
}

TEST(FakeWiringPi, APinIsWrittenOnlyAfterTheSetUpAndOnceAnOutput) {
    EXPECT_DEATH(digitalWrite(26, 1), "digitalWrite 26: before a successful wiringPiSetup");
    ASSERT_EQ(wiringPiSetup(), 0);
    EXPECT_DEATH(digitalWrite(26, 1), "digitalWrite 26: not an output");
    EXPECT_DEATH(pinMode(40, 1), "pinMode 40: no pin of the header");
    pinMode(26, 1);
    digitalWrite(26, 1);
    pinMode(26, 0);
    EXPECT_DEATH(digitalWrite(26, 0), "digitalWrite 26: not an output") << "an input again";
}

}  // namespace
