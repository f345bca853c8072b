/*
 * Turns the device's raw counters into a one-line cost report: flash_time_of copies them into a
 * FlashTime, and flash_time_text prints its nanoseconds as milliseconds, so 1500000 shows as 1.500
 * ms.
 */
#include "session/flash_time.h"

#include <cstdio>

#include "host/flash_device.h"

namespace nvtool {

FlashTime flash_time_of(const nvhost::FlashCounters &c) {
  return {c.worst_span_ns, c.time_ns, c.bytes_programmed, c.blocks_erased};
}

std::string flash_time_text(const FlashTime &t) {
  // With all four counters at the 64-bit maximum the line is 152 characters, which fits with its
  // terminator.
  char line[160];
  std::snprintf(line, sizeof line,
                "flash time: longest call %.3f ms, total %.3f ms, programmed %llu bytes, erased %llu sectors\n",
                double(t.longest_call_ns) / 1e6, double(t.total_ns) / 1e6,
                static_cast<unsigned long long>(t.bytes_programmed), static_cast<unsigned long long>(t.sectors_erased));
  return line;
}

}  // namespace nvtool
