// The board around the setup options: the password settings the board
// hands the variable driver (encoding constant and unlock code, in a GUID
// HOB), the live-field provider backed by simulated board registers, and the
// setup browser's password screen, which writes "ORVQXESetup" as a real one
// does.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvhost {

class Platform;

struct BoardPasswordSettings {
  uint16_t encoding_constant = 0x5A3C;
  std::array<uint8_t, 6> unlock_code = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6D};
};

// Data of the settings HOB.
std::vector<uint8_t> password_settings_hob(const BoardPasswordSettings &s);
// The stored form of a password field (the setup browser's encoding);
// throws std::invalid_argument for more than 20 characters.
std::array<uint8_t, 40> setup_password_encode(const std::u16string &password, uint16_t encoding_constant);

// Board registers behind the live setup fields, keyed by the field key of
// the driver's table. A register holds no value until the board or a write
// gives it one (get answers EFI_NOT_FOUND); a read-only register refuses
// every new value with EFI_WRITE_PROTECTED.
class LiveFieldBoard {
 public:
  LiveFieldBoard();
  // The provider table (get, set) for the SMM configuration table.
  void *table() { return &table_; }

  void set_register(uint64_t key, std::vector<uint8_t> value) { registers_[key] = std::move(value); }
  void clear_register(uint64_t key) { registers_.erase(key); }
  const std::map<uint64_t, std::vector<uint8_t>> &registers() const { return registers_; }
  void set_read_only(uint64_t key, bool on) {
    if (on) read_only_.insert(key);
    else read_only_.erase(key);
  }
  bool is_read_only(uint64_t key) const { return read_only_.count(key) != 0; }
  // A get answers with a value of the wrong size (a board bug the driver must survive).
  void answer_wrong_size(uint64_t key, bool on) {
    if (on) wrong_size_.insert(key);
    else wrong_size_.erase(key);
  }

  struct Call {
    bool set;  // false: get
    uint64_t key;
    std::vector<uint8_t> value;  // set: the value offered
    EFI_STATUS status;
  };
  const std::vector<Call> &calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

 private:
  static EFI_STATUS EFIAPI get_thunk(const VOID *row, VOID **value, UINTN *size);
  static EFI_STATUS EFIAPI set_thunk(const VOID *row, const VOID *value, UINTN size);
  EFI_STATUS get(const uint8_t *row, VOID **value, UINTN *size);
  EFI_STATUS set(const uint8_t *row, const uint8_t *value, UINTN size);

  struct {
    uint64_t get;
    uint64_t set;
  } table_;
  std::map<uint64_t, std::vector<uint8_t>> registers_;
  std::set<uint64_t> read_only_, wrong_size_;
  std::vector<uint8_t> scratch_;
  std::vector<Call> calls_;
};

// The setup browser's password screen, before the operating system runs: it
// reads "ORVQXESetup" and writes it back with one password field set to the
// encoded password, or cleared (an empty password), through the boot-time
// runtime services.
EFI_STATUS setup_browser_set_password(Platform &p, bool administrator, const std::u16string &password);
// The same screen behind its login: `current` is the password the user
// entered. The administrator field changes only for the administrator (or
// while it holds no password), the user field for either; anything else
// answers EFI_SECURITY_VIOLATION and writes nothing.
EFI_STATUS setup_browser_change_password(Platform &p, bool administrator, const std::u16string &current,
                                         const std::u16string &password);

}  // namespace nvhost
