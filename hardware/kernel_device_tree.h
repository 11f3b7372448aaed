// The device tree as the kernel backend reads it: which pins an enabled
// peripheral holds (kernel.cpp, the start-up's check and the safe-output
// program). kernel.h sets the tree it reads, for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kerneltree {

// Bit of a GPIO in a pin mask (bit n: GPIO n); 0 beyond 63.
std::uint64_t pinBit(std::uint32_t gpio);

// Describes a node for messages: "serial0/uart0 (/soc/serial@7e201000)".
void describeNode(const char* root, const char* node, char* text, std::size_t size);

// The pins of wanted (bit n: GPIO n) that an enabled peripheral holds
// through the device tree; onHolder is called once per holder with the
// pins it holds (each pin is reported once). 0 without a device tree.
std::uint64_t peripheralHolders(std::uint64_t wanted,
                                void (*onHolder)(const char* root, const char* node,
                                                 const char* laterState, std::uint64_t pins,
                                                 void* context),
                                void* context);

// Start-up's report of a peripheral's pins: a refusal for the pins it
// holds, a warning for those a later pin state of it may take.
void refusePeripheralPins(const char* root, const char* node, const char* laterState,
                          std::uint64_t pins, void* context);

}  // namespace kerneltree
