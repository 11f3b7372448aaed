// The command file service as a plain first implementation would write it,
// for the benchmark's baseline controller (cablerig-sim-baseline): the
// product's start-up, main loop, drivers and positions file, with this
// service and the plain move of baseline_move.cpp instead of the product's.
// Linked ahead of the product's command library, so the controller's call of
// serviceCommandFile resolves here and the product's service is never pulled
// in.
//
// Poll with access(W_OK), fopen, byte-wise fread up to the first carriage
// return, fclose, the echo, a strstr test per keyword in table order, and
// "rm" through the shell. It runs its moves at the kernel's default timer
// slack, as a program that never touches the slack does.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actuators/drivers.h"
#include "baseline_move.h"
#include "commands/command_file.h"
#include "commands/parse.h"
#include "commands/positions.h"
#include "common/config.h"
#include "common/numeric.h"
#include "hardware/hardware.h"
#include "motion/position.h"

namespace {

constexpr unsigned long DefaultTimerSlack = 0;  // PR_SET_TIMERSLACK 0: back to the default
constexpr int HomeAngle_deg = 90;

bool slackReset = false;
char commandsLine[CommandLineMax + 1];

// strtol at a fixed offset, clamped to 32 bits.
std::int32_t numberAt(std::size_t offset) {
    return readNumber(commandsLine + offset);
}

void removeCommandFile() {
    if (std::system("rm CablerigCommands.txt") != 0) return;
}

void tiltJog(Axis axis, const char* announce, const char* done, std::int32_t n, bool extraPause) {
    std::printf(announce, long{n});
    for (std::int64_t i = 0; i < magnitude(n); ++i) {
        stepMotor(axis, n > 0 ? 1 : -1, TiltJogPause_us);
        if (extraPause) ::usleep(TiltJogPause_us);
    }
    std::printf("%s\n", done);
    AngleP1 = 0.0;
    AngleP2 = 0.0;
}

void winchJog(Axis axis, const char* done, std::int32_t n) {
    for (std::int64_t i = 0; i < magnitude(n); ++i)
        stepMotor(axis, n > 0 ? 1 : -1, WinchJogPause_us);
    std::printf("%s\n", done);
    rehomeAtOrigin();
}

}  // namespace

ServiceResult serviceCommandFile() {
    if (!slackReset) {
        prctl(PR_SET_TIMERSLACK, DefaultTimerSlack, 0, 0, 0);
        slackReset = true;
    }
    if (access(CommandFileName, W_OK) != 0) return ServiceResult::Idle;
    FILE* file = std::fopen(CommandFileName, "r");
    if (file == nullptr) {
        std::printf("Can't open CablerigCommands.txt!\n");
        removeCommandFile();
        return ServiceResult::CannotOpen;
    }
    commandsLine[0] = '\0';
    char last = 0;
    std::size_t count = 0;
    while (last != '\r' && count < CommandLineMax) {
        char byte = 0;
        if (std::fread(&byte, 1, 1, file) != 1) break;
        last = byte;
        commandsLine[count] = byte;
        commandsLine[count + 1] = '\0';
        ++count;
    }
    std::fclose(file);
    std::printf("commandsLine='%s'\n", commandsLine);

    if (std::strstr(commandsLine, "STORE")) storePosition();
    if (std::strstr(commandsLine, "DELETEALL")) deleteAllPositions();
    if (std::strstr(commandsLine, "INIT")) {
        baseline::MoveToCoordinates(0, 0, 0, HomeAngle_deg, HomeAngle_deg, HomeAngle_deg);
    }
    if (std::strstr(commandsLine, "REPLAY")) replayPositions();
    if (std::strstr(commandsLine, "P1,")) {
        tiltJog(TiltP1, "motorP1(%ld)\n", "P1 moved!", numberAt(3), false);
    }
    if (std::strstr(commandsLine, "P2,")) {
        tiltJog(TiltP2, "motorP2(%ld)\n", "P2 moved!", numberAt(3), true);
    }
    if (std::strstr(commandsLine, "M1,")) winchJog(Cable1, "M1 moved!", numberAt(3));
    if (std::strstr(commandsLine, "M2,")) winchJog(Cable2, "M2 moved!", numberAt(3));
    if (std::strstr(commandsLine, "M3,")) winchJog(Cable3, "M3 moved!", numberAt(3));
    if (std::strstr(commandsLine, "Servo3,")) {
        baseline::MoveToCoordinates(currentX, currentY, currentZ, addSaturated(Servo3, numberAt(7)),
                                    Servo4, Servo5);
    }
    if (std::strstr(commandsLine, "Servo4,")) {
        baseline::MoveToCoordinates(currentX, currentY, currentZ, Servo3,
                                    addSaturated(Servo4, numberAt(7)), Servo5);
    }
    if (std::strstr(commandsLine, "Servo5,")) {
        baseline::MoveToCoordinates(currentX, currentY, currentZ, Servo3, Servo4,
                                    addSaturated(Servo5, numberAt(7)));
    }
    if (std::strstr(commandsLine, "X,")) {
        baseline::MoveToCoordinates(addSaturated(currentX, numberAt(2)), currentY, currentZ, Servo3,
                                    Servo4, Servo5);
    }
    if (std::strstr(commandsLine, "Y,")) {
        baseline::MoveToCoordinates(currentX, addSaturated(currentY, numberAt(2)), currentZ, Servo3,
                                    Servo4, Servo5);
    }
    if (std::strstr(commandsLine, "Z,")) {
        baseline::MoveToCoordinates(currentX, currentY, addSaturated(currentZ, numberAt(2)), Servo3,
                                    Servo4, Servo5);
    }
    removeCommandFile();
    return ServiceResult::Handled;
}
