// cablerig-send's exit statuses (docs/protocol.md, "cablerig-send's exit
// statuses", is their table): the commands' and the path's alike.
#pragma once

namespace sendexit {

constexpr int ExitDone = 0;
constexpr int ExitNotTaken = 1;
// 2: a usage error (commandline::ExitUsage)
constexpr int ExitRefused = 3;
constexpr int ExitFileError = 4;
constexpr int ExitStillRunning = 5;
constexpr int ExitReplaced = 6;
constexpr int ExitControllerStopped = 7;
constexpr int ExitLostTrack = 8;
constexpr int ExitNothingToHold = 9;
constexpr int ExitNoController = 10;
constexpr int ExitControllerHeld = 11;
constexpr int ExitAborted = 12;
constexpr int ExitNameRefused = 13;
// --path: a controller runs but its motion queue cannot be reached.
constexpr int ExitQueueUnreachable = 14;
// --path: the controller refused a request of the path.
constexpr int ExitPathRefused = 15;
constexpr int ExitSignalBase = 128;  // shell convention: 128 + signal number

}  // namespace sendexit
