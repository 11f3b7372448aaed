// Settings of the kernel backend (kernel.cpp) that the controller never
// changes: only its tests and tools set them, before set-up.
#pragma once

namespace kernelhw {

// The device tree that the check for pins a peripheral holds reads: a
// directory laid out as /proc/device-tree (one directory per node, one file
// per property). nullptr, the default: the system's own, /proc/device-tree or
// else /sys/firmware/devicetree/base (a service with ProcSubset=pid sees
// only the second). A machine without a device tree skips the check.
void useDeviceTree(const char* root);

}  // namespace kernelhw
