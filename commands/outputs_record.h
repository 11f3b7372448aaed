// What a controller drives, recorded before it touches the first pin:
// CablerigOutputs.txt in its working directory (docs/protocol.md, "The
// outputs record", is its normative description). Every output pin with its
// off level, the run-state pin and its active level, the servo lines, the
// backend. cablerig-safe-outputs makes safe what this says, not what the rig
// file on disk says now: the file may have been edited since the controller
// read it, and its pins or levels are then not the ones driven. Written
// once per start, whole under a temporary name, flushed to the disk and
// renamed into place, so a power cut or a crash leaves this record or the
// one before, never a part.
#pragma once

#include <cstddef>
#include <string>

#include "actuators/pin_lists.h"

struct OutputsRecord {
    long pid = 0;
    char backend[16] = {};  // hw::backendName() of the controller that wrote it
    int runStatePin = -1;   // pin map number
    bool runStateActiveHigh = true;
    // Every output in the order start-up makes them outputs (pin map
    // numbers), and the level that is off for each: LOW, or for the
    // run-state pin the level opposite its active one.
    std::size_t pinCount = 0;
    int pins[OutputPinCount] = {};
    int offLevels[OutputPinCount] = {};
    std::size_t servoCount = 0;
    int servoLines[AxisCount] = {};  // BCM
};

// The outputs of the rig in effect (rig(), outputPins(), servoLines()) and
// the running backend, for this process.
OutputsRecord outputsOfThisRig(const char* backend);

// Writes record durably (main thread, before the first pin). false, with
// errno, when it could not: the caller must not touch a pin then, since a
// safe-output program after a crash would not know what was driven.
bool writeOutputsRecord(const OutputsRecord& record);

enum class OutputsRead {
    Read,       // whole, in its format, of a user it may trust
    Missing,    // no record: no controller has touched a pin here
    Untrusted,  // not a regular file, or one another user could have written
    Malformed,  // not in its format, or cut short
};
// Reads the record of the working directory. For Untrusted and Malformed,
// why says why and record holds what could be read of it, its remains: the
// lines before the first one out of its format (pinCount and servoCount say
// how many).
OutputsRead readOutputsRecord(OutputsRecord& record, std::string& why);
