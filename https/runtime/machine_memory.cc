/*
 * Sizes a byte limit from physical memory, dividing the page count before multiplying so that the
 * intermediate product stays small.
 */
#include "https/runtime/machine_memory.h"

#include <unistd.h>

#include <algorithm>

namespace https {

size_t shareOfMachineMemory(size_t divisor, size_t floor) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return floor;
  return std::max(floor, static_cast<size_t>(pages) / divisor * static_cast<size_t>(pageSize));
}

}  // namespace https
