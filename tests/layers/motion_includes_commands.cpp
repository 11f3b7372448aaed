// Must not compile: the motion layer cannot see the commands layer above it.
// Built only by the layers.* test, which expects the build to fail.
#include "commands/parse.h"
