// nvstore keys: Secure Boot provisioning through the firmware's own rules.
// Every key goes in as a time-based authenticated SetVariable signed in the
// tool, which the driver verifies: enrolment of a whole key set (made here
// or the user's own), signed updates of db, dbx and KEK, and the keys read
// back as files or one line per entry. Also the re-enrolment of the keys of
// a store brought in by import.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "convert/ovmf_store.h"
#include "session/session.h"

namespace CLI {
class App;
}

namespace nvtool {

// PK and KEK under EFI_GLOBAL_VARIABLE, and every name under the image
// security database GUID (db, dbx, dbt, dbr, ...).
bool is_key_variable(const std::u16string &name, const EFI_GUID &guid);

// Writes the key variables of an imported store through signed writes, the
// databases first and PK last, so that the image ends in the mode the source
// was in (User mode when it holds PK). The image must be in Setup mode: no
// known signer is needed then, and each write is signed with a throw-away
// key. Each variable that is not brought in is named on `err` with the
// reason; the count of those is returned.
size_t keys_import(Session &s, const BootOptions &b, const std::vector<StoreVariable> &keys, std::ostream &out,
                   std::ostream &err);

struct KeysCommands {
  // enroll
  std::string generate_dir, pk, pk_key, owner;
  std::vector<std::string> kek, db, dbx;
  bool microsoft = false;
  // add
  std::string variable, input, hash_file, key, cert;
  bool append = false;
  // extract
  std::string extract_dir;
  bool force = false;
  // list
  bool as_json = false;

  CLI::App *keys = nullptr, *enroll = nullptr, *add_cmd = nullptr, *extract = nullptr, *list = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  // Reads and checks every file before the boot; throws UsageError.
  void check_args();
  // The exit status: 0, 1 when the firmware refused a write (nothing of the
  // command stays written then), 2 on a usage error found after the boot.
  int execute(Session &s, const BootOptions &b, std::ostream &out, std::ostream &err);

 private:
  struct Prepared;
  std::shared_ptr<Prepared> p_;
};

}  // namespace nvtool
