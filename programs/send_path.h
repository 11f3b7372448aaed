// cablerig-send --path FILE: the stored positions of FILE as one path
// through the controller's motion queue (path_replay.h), with the messages
// and exit statuses of cablerig-send (send_exit.h). docs/protocol.md ("A
// path through the queue") says what it does.
#pragma once

#include <string>

struct PathCommand {
    std::string file;  // --path FILE; "" when not given
    // --feed and --tolerance as typed ("" when not given): read and judged
    // by sendPath, which says a usage error.
    std::string feed;
    std::string tolerance;
    std::string directory = ".";
    bool force = false;
    double timeout_s = 60.0;  // the wait for the queue to be idle (0: for ever)

    bool wanted() const { return !file.empty() || !feed.empty() || !tolerance.empty(); }
};

// Runs the path and returns cablerig-send's exit status.
int sendPath(const PathCommand& command);
