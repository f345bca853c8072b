// Offline reading of an image: the copies, their records and GUID tables,
// and the integrity check. Works on a private copy of the bytes; the file is
// never written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/image.h"

namespace nvtool {

struct RecordInfo {
  uint64_t offset = 0;  // from the start of the copy
  uint32_t size = 0;
  uint8_t flags = 0;
  std::string kind;  // live, deleted, update, torn, invalid
  std::optional<std::string> name;
  std::optional<std::string> guid;
  std::optional<uint32_t> guid_index;
  std::optional<uint32_t> next;  // offset to the next record of the chain
  std::optional<uint32_t> data_size;
  bool past_free = false;  // at or past the free pointer the driver finds
  std::string note;  // why a record is invalid, or that an update is on no chain
  // A valid record (deleted, or an update record) that is not as the driver
  // left it: the note says how. Invalid records are damage by their kind.
  bool damaged = false;
};

struct GuidEntryInfo {
  uint32_t index = 0;
  std::string guid;
  bool programmed = false;
  bool used = false;  // some valid head record refers to it
};

struct CopyInfo {
  uint32_t index = 0;
  uint64_t file_offset = 0;
  bool header = false;  // the region header is readable
  uint32_t header_size = 0;  // record area start (region header + FFS file header)
  uint8_t state_byte = 0xFF;
  uint8_t copy_state = 0x20;
  std::string state;  // erased, rewriting, fresh, in use, deleted, no header, other
  bool usable = false;
  // A region header followed by neither a variable record (finished or cut
  // off) nor erased bytes: a firmware volume of another kind, or a store of
  // another format. Never usable, whatever the state byte says.
  bool foreign = false;
  bool active = false;
  bool erased = false;  // every byte reads 0xFF
  // Beside the copy in use, the superseded copy: still whole with its state
  // deleted (0xE0), or part-erased a sector per write ahead of need (its
  // header's sector goes first). Neither is damage.
  bool superseded = false;
  bool being_erased = false;
  uint32_t sectors = 0, sectors_erased = 0;  // 4 KB sectors, and those that read erased
  uint64_t fv_length = 0;
  uint64_t free_pointer = 0;  // where the driver appends next (from the copy start)
  uint32_t guid_count = 0;
  uint64_t free_space = 0;  // erased bytes between the free pointer and the GUID table
  std::vector<RecordInfo> records;
  std::vector<GuidEntryInfo> guids;  // programmed entries and those the count covers
  std::vector<uint64_t> dirty_free;   // first non-erased byte in the free space, if any
  bool salvaged = false;  // loaded for its records although its header lost one bit
  // Fields of the region and FFS file headers that hold neither what the
  // driver writes nor what a firmware build does, and a state byte of the
  // copy in use other than the driver's (filled for the active copy).
  std::vector<std::string> header_damage;
};

struct Layout {
  std::string path;
  Geometry geometry;
  std::vector<CopyInfo> copies;
  int active = -1;  // copy the next boot loads; -1 when none is usable
};

Layout layout_read(const std::string &path, const std::vector<uint8_t> &bytes, const Geometry &g);
// "state 0xf0 (in use), usable, active", "superseded, being erased ahead of
// need: 5 of 16 sectors done", ...: the copy's line in dump and the map.
std::string copy_summary(const CopyInfo &c);
std::string layout_text(const Layout &l);
nlohmann::ordered_json layout_json(const Layout &l);

// Problems found by the integrity check; empty when the image is clean.
std::vector<std::string> layout_check(const Layout &l);

// The image does not record how many copies it holds. When a readable region
// header gives another store size than the chosen geometry, this says which
// --copies the image was most likely made with; nullopt when nothing disagrees.
std::optional<std::string> geometry_hint(const Layout &l);

}  // namespace nvtool
