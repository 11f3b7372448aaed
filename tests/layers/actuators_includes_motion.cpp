// Must not compile: the actuators layer cannot see the motion layer above it.
// Built only by the layers.* test, which expects the build to fail.
#include "motion/kinematics.h"
