// Bounds sized from the machine's memory.
#pragma once

#include <cstddef>

namespace https {

// A `divisor`th of the machine's physical memory, at least `floor` bytes
// (`floor` alone when the size cannot be read).
size_t shareOfMachineMemory(size_t divisor, size_t floor);

}  // namespace https
