// One controller per working directory: two would both run every command
// file dropped there (docs/protocol.md, "One controller per directory").
#pragma once

// Takes the working directory's lock for the rest of the process's life.
// Returns false, after saying on standard error which process holds it, when
// another controller already does (the caller exits 1 and touches no pin).
// A lock that cannot be taken at all (a file system without locks) is
// reported, and the controller runs.
bool lockWorkingDirectory();
