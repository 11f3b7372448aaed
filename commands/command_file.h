// The command file service: one pass of the main loop takes at most one
// command file, echoes its line, runs every command of it and deletes it.
// docs/protocol.md is the normative description of what a writer may put in
// the file, when it is taken and when it is deleted; command_file.cpp says
// how.
#pragma once

enum class ServiceResult {
    Idle,     // nothing was taken, nor is there a file to take: wait for a change
    Waiting,  // a file is there but not taken yet (unsettled, busy): look again soon
    // A file is there whose taking could not be recorded (the state file or
    // the status cannot be written): it stays; look again after TakeRetry_us.
    NotRecorded,
    Handled,     // a line was run and its file dealt with
    CannotOpen,  // a command file that cannot be opened: the controller stops
    Stopped,     // the immediate stop arrived while a command file was handled
    // A SIGINT came while the command was held: it ended where it was held,
    // its file was dealt with; the controller stops in order.
    StoppedWhileHeld,
};

ServiceResult serviceCommandFile();
