// --flash-time: what a command's calls into the driver cost on the simulated
// SPI NOR part, under its datasheet time model (docs/flash-device.md). Every
// call into the driver is one span of the device, so the longest call is the
// costliest single SetVariable (or other service call) of the command.
#pragma once
#include <cstdint>
#include <string>

namespace nvhost {
struct FlashCounters;
}

namespace nvtool {

struct FlashTime {
  uint64_t longest_call_ns = 0;
  uint64_t total_ns = 0;
  uint64_t bytes_programmed = 0;
  uint64_t sectors_erased = 0;  // 4 KB sectors
};

FlashTime flash_time_of(const nvhost::FlashCounters &c);

// "flash time: longest call X.XXX ms, total Y.YYY ms, programmed N bytes,
// erased M sectors", with its newline.
std::string flash_time_text(const FlashTime &t);

}  // namespace nvtool
