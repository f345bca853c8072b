// The variable commands, shared by the command line and by run scripts.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "convert/conventions.h"
#include "session/session.h"

namespace nvtool {

enum class GetFormat { Text, Hex, Raw, Json, Efivarfs };

// decode: the well-known variables also in their decoded form (decode.h).
EFI_STATUS cmd_list(Session &s, bool json, std::ostream &out, bool decode = false);
EFI_STATUS cmd_get(Session &s, const VarRef &v, GetFormat f, std::ostream &out, bool decode = false);
EFI_STATUS cmd_set(Session &s, const VarRef &v, uint32_t attrs, const std::vector<uint8_t> &data);
// Why the firmware refused a write with `st`, where the tool can tell: the
// rule the attributes or the name break, the largest value that fits;
// empty otherwise.
std::string set_refusal(Session &s, const VarRef &v, uint32_t attrs, const std::vector<uint8_t> &data, EFI_STATUS st);
EFI_STATUS cmd_delete(Session &s, const VarRef &v);
EFI_STATUS cmd_query(Session &s, uint32_t attrs, bool json, std::ostream &out);

// Value options of `set`: exactly one of them gives the data.
struct ValueArgs {
  std::string hex, file, text, u8, u16, u32;
  bool has_hex = false, has_file = false, has_text = false, has_u8 = false, has_u16 = false, has_u32 = false;
  std::vector<uint8_t> data() const;  // throws UsageError
};

std::string hexdump(const std::vector<uint8_t> &d);

}  // namespace nvtool

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nvtool {

// list, get, set, delete and query as CLI11 subcommands of `app`, with their
// arguments bound here. The same definitions serve the command line and each
// line of a run script.
struct VarCommands {
  std::string name, guid, attrs;
  std::string field;  // --field: one setup option of the variable (fields.h)
  bool json = false, hex = false, raw = false, append = false, decode = false;
  bool efivarfs = false;       // get: the efivarfs file form
  std::string efivarfs_file;  // set: attributes and data from an efivarfs file
  ValueArgs value;
  CLI::App *list = nullptr, *get = nullptr, *set = nullptr, *del = nullptr, *query = nullptr;
  CLI::Option *o_hex = nullptr, *o_file = nullptr, *o_text = nullptr, *o_u8 = nullptr, *o_u16 = nullptr,
              *o_u32 = nullptr, *o_attrs = nullptr, *o_efivarfs = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  std::string which() const;
  // Resolves names, GUIDs, attributes and values; throws UsageError.
  void check_args();
  EFI_STATUS execute(Session &s, std::ostream &out);
  // After a refused set: why, when the tool can tell (set_refusal).
  std::string reason;

 private:
  VarRef ref_;
  uint32_t attr_value_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace nvtool
