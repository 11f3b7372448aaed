// The controller's end of the motion queue's channel (docs/protocol.md, "The
// motion queue's channel"): the socket CablerigQueue.sock in the working
// directory, one client at a time of the controller's own user, its requests
// read and answered (queue_protocol.h), the queued ones planned ahead
// (planner.h) and run on the machine a slice at a time (queue_run.h)
// between two looks at the channel, so that status, hold and abort are
// answered while the queue moves.
//
// The main loop calls serviceChannel and runQueue in turn; while the queue
// has work (busy) the command file waits its turn. Everything here runs on
// the main thread.
#pragma once

#include <cstddef>

namespace queueserver {

// Opens the socket (start-up, after the self-test). false, said on standard
// error, when it cannot be: the controller goes on without a queue.
bool open();
// Closes the client (after a "* stopping" line) and removes the socket.
void close();

// Accepts a client, reads its requests and answers them, without waiting.
void serviceChannel();
// The descriptors an idle wait watches for the channel (the socket, the
// client unless a full queue holds its reading back), into fds; how many.
std::size_t channelDescriptors(int* fds, std::size_t max);
// Answers wait to be written: the idle wait should come back soon.
bool answersPending();

// The queue has requests to run or a motion under way: a command file's
// command waits.
bool busy();

enum class Step {
    Ran,      // a slice, a dwell's piece or a servo move was played: call again
    Waiting,  // held at rest, or a dwell waits: wait idle a little, then again
    Idle,     // nothing to run
    Stopped,  // the immediate stop cut the motion short: the controller stops
};
// Runs the queue on by one step.
Step runQueue();

// The controller stops in order (SIGINT): no more requests are taken; what
// was queued runs to its end, a held queue is aborted.
void stopping();

}  // namespace queueserver
