// The keyword dispatch: runs the commands of one parsed line in dispatch
// order, each from the machine state the one before it left.
#pragma once

#include "commands/parse.h"
#include "common/outcome.h"

struct Dispatched {
    // Done, or Stopped: the immediate stop ended a command, or came between
    // two, and the rest of the line did not run.
    Outcome outcome;
    // Some command of the line began (the line must not run again).
    bool started;
};

Dispatched dispatchCommands(const ParsedLine& line);
