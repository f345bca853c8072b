// Start-up over fuzzer-chosen hand-off inputs: the first byte picks the
// input, the rest fills it.
//   0: the store location HOB (first and second copy, size, list flags),
//      and whether the boot-time side hands over its mailbox and what its
//      completion function answers
//   1: PEI variable lists (up to four HOBs, chunks of a 16-bit size + bytes)
//   2: the variable HOB (bit 0 of byte 1: authenticated format)
//   3: the boot-time NV store a rewrite at start-up takes over: a mask byte
//      and eight bytes for the descriptor's counters, flags and header size
//      (the fields that are no pointers or sizes the boot-time side itself
//      relies on), then the contents of the boot-time NV image
//   4: the boot-time NV image of a memory-only store
//   5: the "NvramMailBox" record the boot-time side answers: each of its
//      three addresses genuine, null, or (once the mailbox addresses are
//      checked against SMRAM on this branch) inside SMRAM, the rewrite byte,
//      and the size answered
// Each input boots a new platform. Oracle: no crash or sanitizer report; a
// boot that succeeds keeps a write it accepts, and (unless the store
// location is the fuzzer's) serves HwErrRecSupport.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/platform.h"
#include "nv_le.h"
#include "nv_protocols.h"
#include "reliability/known_faults.h"
#include "support/boot_support.h"

namespace {

const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
const EFI_GUID kVendor = {0x6A0C1E51, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x09}};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "start-up input check failed: %s\n", what);
  std::abort();
}

// The boot-time side's GetVariable with the mailbox record replaced.
EFI_GET_VARIABLE g_boot_get = nullptr;
uint8_t g_mailbox[MAILBOX_SIZE];
UINTN g_mailbox_size = MAILBOX_SIZE;

bool is_mailbox(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr || !guid_equal(*guid, NV_MAILBOX_GUID)) return false;
  for (size_t i = 0;; ++i) {
    if (name[i] != MAILBOX_NAME[i]) return false;
    if (name[i] == 0) return true;
  }
}

EFI_STATUS EFIAPI mailbox_get(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  if (!is_mailbox(name, guid)) return g_boot_get(name, guid, attributes, size, data);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (*size < g_mailbox_size) {
    *size = g_mailbox_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, g_mailbox, g_mailbox_size);
  *size = g_mailbox_size;
  if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  return EFI_SUCCESS;
}

uint64_t take64(const uint8_t *&p, size_t &n) {
  uint8_t b[8] = {};
  size_t k = n < 8 ? n : 8;
  std::memcpy(b, p, k);
  p += k;
  n -= k;
  return le64(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 6;
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  nvhost::PlatformOptions opt;
  opt.nv_size = 32 * 1024;
  opt.smram_size = 8ull << 20;
  std::vector<std::pair<uint16_t, uint8_t>> context_edits;
  switch (which) {
    case 0: {
      // Addresses near the flash so that many inputs land on it.
      const uint64_t base = 0x100000000ULL - 2 * opt.nv_size;
      opt.hob_first = base + (take64(p, n) % (4 * opt.nv_size)) - opt.nv_size;
      opt.hob_second = take64(p, n) & 1 ? 0 : base + (take64(p, n) % (4 * opt.nv_size)) - opt.nv_size;
      opt.hob_size = take64(p, n) % (4 * opt.nv_size);
      opt.list_flags = uint32_t(take64(p, n));
      uint64_t bits = take64(p, n);
      opt.mailbox = !(bits & 1);
      if (bits & 2) opt.completion_status = EFI_DEVICE_ERROR;
      break;
    }
    case 1:
      while (n >= 2 && opt.pei_variables.size() < 4) {
        size_t len = le16(p) % 2048;
        p += 2;
        n -= 2;
        if (len > n) len = n;
        opt.pei_variables.emplace_back(p, p + len);
        p += len;
        n -= len;
      }
      break;
    case 2:
      if (n == 0) return 0;
      opt.variable_hob_authenticated = p[0] & 1;
      opt.variable_hob.assign(p + 1, p + n);
      if (opt.variable_hob.size() > 0xF000) opt.variable_hob.resize(0xF000);
      if (opt.variable_hob.empty()) return 0;
      break;
    case 3: {
      static constexpr uint16_t kFields[8] = {40, 41, 42, 43, 56, 60, 61, 62};
      uint8_t mask = n ? p[0] : 0;
      for (int i = 0; i < 8; ++i)
        if ((mask >> i & 1) && n > size_t(1 + i)) context_edits.push_back({kFields[i], p[1 + i]});
      size_t skip = n < 9 ? n : 9;
      p += skip;
      n -= skip;
      opt.rewrite_flag = true;
      opt.boot_nv_image.assign(p, p + n);
      if (opt.boot_nv_image.size() > opt.nv_size) opt.boot_nv_image.resize(opt.nv_size);
      break;
    }
    case 4:
      opt.store_location = false;
      opt.boot_nv_image.assign(p, p + n);
      if (opt.boot_nv_image.size() > opt.memory_only_nv_size) opt.boot_nv_image.resize(opt.memory_only_nv_size);
      break;
  }

  auto platform = std::make_unique<nvhost::Platform>(opt);
  if (which == 5) {
    EFI_RUNTIME_SERVICES *rt = platform->boot_runtime();
    g_boot_get = rt->GetVariable;
    CHAR16 name[sizeof(MAILBOX_NAME) / sizeof(CHAR16)];
    std::memcpy(name, MAILBOX_NAME, sizeof name);
    EFI_GUID guid = NV_MAILBOX_GUID;
    UINTN msize = MAILBOX_SIZE;
    if (g_boot_get(name, &guid, nullptr, &msize, g_mailbox) != EFI_SUCCESS) fail("no genuine mailbox");
    const bool smram_ok = !rel::fault_open(rel::Fault::PlantedMailbox);
    const uint64_t smram = platform->smm().smram_base();
    for (int f = 0; f < 3 && n > 0; ++f, ++p, --n) {
      uint8_t pick = p[0] % (smram_ok ? 3 : 2);
      if (pick == 1) st64(g_mailbox + 8 * f, 0);
      if (pick == 2) st64(g_mailbox + 8 * f, smram + 4096 * (p[0] >> 2));
    }
    if (n > 0) g_mailbox[MAILBOX_OFF_REWRITE] = p[0], ++p, --n;
    g_mailbox_size = n > 0 ? (p[0] & 0x80 ? MAILBOX_SIZE : p[0] % (MAILBOX_SIZE + 1)) : MAILBOX_SIZE;
    rt->GetVariable = mailbox_get;
  }
  if (!context_edits.empty()) {
    uint8_t *ctx = platform->boot_driver().context();
    auto *desc = reinterpret_cast<uint8_t *>(uintptr_t(le64(ctx + BOOT_CONTEXT_OFF_NV)));
    for (auto [off, value] : context_edits) desc[off] = value;
  }
  EFI_STATUS st = platform->boot();
  if (st == EFI_SUCCESS) {
    EFI_STATUS gs = EFI_SUCCESS;
    // A store location of the fuzzer's choosing may describe flash no write
    // reaches (a size of no whole blocks, say): start-up still succeeds.
    if (which != 0 && !nvtest::comm_get(*platform, u"HwErrRecSupport", kGlobal, nullptr, &gs))
      fail("HwErrRecSupport not served");
    const nvtest::Bytes value = {1, 2, 3};
    EFI_STATUS ws = nvtest::comm_set(*platform, u"FuzzProbe", kVendor, 7, value);
    if (ws == EFI_SUCCESS && nvtest::comm_get(*platform, u"FuzzProbe", kVendor) != value)
      fail("a written variable reads back differently");
  }
  return 0;
}
