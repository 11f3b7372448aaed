// The keyword dispatch: runs the commands of one parsed line in dispatch
// order, each from the machine state the one before it left.
#pragma once

#include "commands/parse.h"

void dispatchCommands(const ParsedLine& line);
