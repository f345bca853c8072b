/*
 * Supplies firmware defaults to lookup tests and turns status-and-size reads into optional values.
 * Constructing with a description builds the defaults image and installs it as a raw section;
 * attach() must then run before code that reaches the boot services through the global state.
 */
#include "support/defaults_fixture.h"

#include <stdexcept>

#include "lookup/lookup.h"
#include "lookup/next_name.h"
#include "nv_state.h"
#include "record/record.h"

namespace nvtest {

DefaultsPlatform::DefaultsPlatform() = default;

DefaultsPlatform::DefaultsPlatform(const nvhost::DefaultsDescription &d) {
  image_ = nvhost::defaults_firmware_image(d);
  fv_.add_section(nvhost::FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW, image_);
  fv_.install(bs_);
}

void DefaultsPlatform::attach() { g_nv.boot_services = bs_.table(); }

namespace {

// Only EFI_NOT_FOUND becomes nullopt; other errors throw with the high bit removed, so
// 0x8000000000000007 prints as 7. On success the buffer is trimmed to the reported size.
std::optional<Value> finish_read(EFI_STATUS st, UINTN size, Value &buf) {
  if (st == EFI_NOT_FOUND) return std::nullopt;
  if (EFI_ERROR(st)) throw std::runtime_error("variable read failed: " + std::to_string(st & ~EFI_HIGH_BIT));
  buf.resize(size);
  return buf;
}

}  // namespace

std::optional<Value> get_value(const char16_t *name, const EFI_GUID &guid, uint32_t *attributes) {
  Value buf(0x10000);
  UINTN size = buf.size();
  EFI_STATUS st = GetVariable(name, &guid, attributes, &size, buf.data());
  return finish_read(st, size, buf);
}

std::optional<Value> store_value(StoreDescriptor *store, const char16_t *name, const EFI_GUID &guid,
                                 uint32_t *attributes) {
  Value buf(0x10000);
  UINTN size = buf.size();
  EFI_STATUS st = store_get_variable(name, &guid, attributes, &size, buf.data(), store, nullptr);
  return finish_read(st, size, buf);
}

std::vector<NameGuid> store_names(StoreDescriptor *store) {
  std::vector<NameGuid> out;
  // The empty name asks for the first variable. Name and GUID then stay in place between calls as
  // the cursor, while size is reset each round to the full capacity.
  std::vector<CHAR16> name(0x8000, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS st = store_get_next_name(&size, name.data(), &guid, store);
    if (st == EFI_NOT_FOUND) break;
    if (EFI_ERROR(st)) throw std::runtime_error("enumeration failed");
    out.emplace_back(std::u16string(name.data()), guid);
  }
  return out;
}

// The descriptor points into the vector, so the image must outlive it and must not be resized.
StoreDescriptor describe_defaults(std::vector<uint8_t> &image) {
  StoreDescriptor d{};
  d.base = image.data();
  d.size = image.size();
  d.flags = STORE_FLAGS_DEFAULTS_STORE;
  store_init(&d);
  return d;
}

}  // namespace nvtest
