// The version of this build, as every program's --version prints it: the
// project's version (CMakeLists.txt, project()) and, when built from a git
// tree, `git describe` at configure time in parentheses.
#pragma once

// "0.1.0" or "0.1.0 (git v0.1.0-3-g1d21112)"; static storage.
const char* cablerigVersion();
