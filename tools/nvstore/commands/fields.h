// The setup field map from the command line: `fields` prints the tables the
// setup_field_map driver publishes on the booted platform, and `--field` on
// get and set reads or writes one setup option by name through them.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "session/session.h"

namespace nvtool {

struct FieldRow {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct FieldTable {
  std::string name;  // the setup variable it describes, e.g. "Setup"
  uint8_t selector = 0;
  std::vector<FieldRow> rows;
  uint64_t struct_size() const { return rows.empty() ? 0 : rows.back().offset + rows.back().size; }
  const FieldRow *find(const std::string &field) const;
};

// "Setup", "CpuSetup", "MeSetup", "SaSetup", "PchSetup": selectors 0 to 4.
const std::vector<std::string> &field_table_names();
std::optional<uint8_t> field_table_selector(const std::string &name, bool ignore_case);

// The table as the driver publishes it. EFI_NOT_FOUND without the protocol.
EFI_STATUS field_table_read(Session &s, uint8_t selector, FieldTable *out);

// --field on get and set. The variable name picks the table; without a
// GUID, Setup and SaSetup take their platform GUIDs (the others need one).
// Throws UsageError for a variable without a table or a name not in it.
VarRef field_var_ref(const std::string &name_arg, const std::string &guid_opt);
EFI_STATUS cmd_get_field(Session &s, const VarRef &v, const std::string &field, GetFormat f, std::ostream &out);
// Reads the variable, replaces the field's bytes and writes it back whole with
// its own attributes (or `attrs`). `data` must be exactly the field's size.
EFI_STATUS cmd_set_field(Session &s, const VarRef &v, const std::string &field, std::optional<uint32_t> attrs,
                         const std::vector<uint8_t> &data);

}  // namespace nvtool

namespace CLI {
class App;
}

namespace nvtool {

// `fields [TABLE [NAME]] [--json]`.
struct FieldCommands {
  std::string table, name;
  bool json = false;
  CLI::App *fields = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  void check_args();  // throws UsageError for an unknown table
  EFI_STATUS execute(Session &s, std::ostream &out);
};

}  // namespace nvtool
