#include "host/board_setup.h"

#include <algorithm>

#include <cstring>
#include <stdexcept>

#include "access/access.h"
#include "host/platform.h"
#include "nv_le.h"

namespace nvhost {

std::vector<uint8_t> password_settings_hob(const BoardPasswordSettings &s) {
  std::vector<uint8_t> d(PASSWORD_SETTINGS_SIZE, 0);
  st16(d.data(), s.encoding_constant);
  std::memcpy(d.data() + 2, s.unlock_code.data(), s.unlock_code.size());
  return d;
}

std::array<uint8_t, 40> setup_password_encode(const std::u16string &password, uint16_t k) {
  if (password.size() > 20) throw std::invalid_argument("a setup password has at most 20 characters");
  std::array<uint8_t, 40> out{};
  for (size_t i = 0; i < 20; ++i) {
    uint16_t c = i < password.size() ? uint16_t(password[i]) : 0;
    // The padding is encoded too, so an unused slot holds the low 16 bits of (i + 1) * k. With k =
    // 0x7000, 'A' (0x0041) in the first slot gives 0x7041, and an empty third slot gives 0x5000,
    // cut from 0x15000.
    st16(out.data() + 2 * i, uint16_t(c ^ uint16_t((i + 1) * k)));
  }
  return out;
}

LiveFieldBoard::LiveFieldBoard() {
  table_.get = uint64_t(reinterpret_cast<uintptr_t>(&get_thunk));
  table_.set = uint64_t(reinterpret_cast<uintptr_t>(&set_thunk));
}

// The table holds bare function addresses with no object pointer, so the board has to be looked up
// on each call.
EFI_STATUS EFIAPI LiveFieldBoard::get_thunk(const VOID *row, VOID **value, UINTN *size) {
  Platform *p = Platform::current();
  if (p == nullptr || p->live_fields() == nullptr) return EFI_NOT_FOUND;
  return p->live_fields()->get(static_cast<const uint8_t *>(row), value, size);
}

EFI_STATUS EFIAPI LiveFieldBoard::set_thunk(const VOID *row, const VOID *value, UINTN size) {
  Platform *p = Platform::current();
  if (p == nullptr || p->live_fields() == nullptr) return EFI_NOT_FOUND;
  return p->live_fields()->set(static_cast<const uint8_t *>(row), static_cast<const uint8_t *>(value), size);
}

EFI_STATUS LiveFieldBoard::get(const uint8_t *row, VOID **value, UINTN *size) {
  if (row == nullptr || value == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t key = le64(row + LIVE_FIELD_ROW_OFF_KEY);
  auto it = registers_.find(key);
  EFI_STATUS st = EFI_NOT_FOUND;
  if (it != registers_.end()) {
    // The caller gets a pointer into this copy, not into the register; it holds until the next
    // successful get overwrites scratch_.
    scratch_ = it->second;
    if (wrong_size_.count(key)) scratch_.push_back(0);
    *value = scratch_.data();
    *size = scratch_.size();
    st = EFI_SUCCESS;
  }
  calls_.push_back({false, key, {}, st});
  return st;
}

EFI_STATUS LiveFieldBoard::set(const uint8_t *row, const uint8_t *value, UINTN size) {
  if (row == nullptr || (value == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  uint64_t key = le64(row + LIVE_FIELD_ROW_OFF_KEY);
  std::vector<uint8_t> v(value, value + size);
  EFI_STATUS st = EFI_SUCCESS;
  if (read_only_.count(key))
    st = EFI_WRITE_PROTECTED;
  else
    registers_[key] = v;
  // A refused write is logged as well, with the value offered, while the register keeps its old
  // content.
  calls_.push_back({true, key, std::move(v), st});
  return st;
}

namespace {

// Reads "ORVQXESetup", lets `allowed` judge the stored fields, and writes it
// back with one field set to `password` (encoded) or cleared.
template <typename Allowed>
EFI_STATUS browser_write(Platform &p, bool administrator, const std::u16string &password, Allowed allowed) {
  const auto *settings = p.options().password_settings ? &*p.options().password_settings : nullptr;
  if (settings == nullptr) return EFI_NOT_READY;
  EFI_RUNTIME_SERVICES *rt = p.boot_runtime();
  std::u16string name = u"ORVQXESetup";
  EFI_GUID guid = SAVED_SETUP_GUID;
  std::vector<uint8_t> data(SAVED_SETUP_SIZE, 0);
  UINTN size = data.size();
  UINT32 attributes = 0;
  EFI_STATUS st = rt->GetVariable(reinterpret_cast<CHAR16 *>(name.data()), &guid, &attributes, &size, data.data());
  if (EFI_ERROR(st)) return st;
  size_t offset = administrator ? PASSWORD_ADMIN_OFFSET : PASSWORD_USER_OFFSET;
  if (size < offset + PASSWORD_FIELD_SIZE) return EFI_BAD_BUFFER_SIZE;
  if (!allowed(data, settings->encoding_constant)) {
    std::fill(data.begin(), data.end(), 0);
    return EFI_SECURITY_VIOLATION;
  }
  std::array<uint8_t, 40> field{};
  if (!password.empty()) field = setup_password_encode(password, settings->encoding_constant);
  std::memcpy(data.data() + offset, field.data(), field.size());
  st = rt->SetVariable(reinterpret_cast<CHAR16 *>(name.data()), &guid, attributes, size, data.data());
  std::fill(data.begin(), data.end(), 0);
  field.fill(0);
  return st;
}

}  // namespace

EFI_STATUS setup_browser_set_password(Platform &p, bool administrator, const std::u16string &password) {
  return browser_write(p, administrator, password, [](const std::vector<uint8_t> &, uint16_t) { return true; });
}

EFI_STATUS setup_browser_change_password(Platform &p, bool administrator, const std::u16string &current,
                                         const std::u16string &password) {
  return browser_write(p, administrator, password, [&](const std::vector<uint8_t> &stored, uint16_t k) {
    if (current.size() > PASSWORD_FIELD_SIZE / 2) return false;
    const std::array<uint8_t, 40> entered = setup_password_encode(current, k);
    auto field = [&](size_t offset) {
      return std::vector<uint8_t>(stored.begin() + offset,
                                  stored.begin() + std::min(stored.size(), offset + PASSWORD_FIELD_SIZE));
    };
    auto set = [&](size_t offset) {
      const std::vector<uint8_t> f = field(offset);
      return std::any_of(f.begin(), f.end(), [](uint8_t b) { return b != 0; });
    };
    // A field without a password matches nothing.
    auto is = [&](size_t offset) {
      return set(offset) && field(offset) == std::vector<uint8_t>(entered.begin(), entered.end());
    };
    if (is(PASSWORD_ADMIN_OFFSET)) return true;
    return administrator ? !set(PASSWORD_ADMIN_OFFSET) : is(PASSWORD_USER_OFFSET);
  });
}

}  // namespace nvhost
