// 'VCPC' messages from fuzzer bytes, one engine per input. The input is a
// sequence of chunks: a flags byte, a 16-bit little-endian message size,
// then the message bytes (zero-filled when the input runs out). Flags bit 0
// puts a valid signature and revision in front; bit 1 makes the message a
// dump of the page in its first payload byte, at the smallest size a dump
// accepts. Each message lies in a heap buffer of exactly its size.
//
// After every message: a refused message is unchanged; the table holds only
// valid entries that add up to its used size. At the end every policy is
// consulted once through the check.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/smm_core.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "smm/policy_comm.h"

namespace {

EFI_STATUS EFIAPI accept_all(const VOID *, UINTN) { return EFI_SUCCESS; }
NV_BUFFER_VALIDATION_PROTOCOL g_validation = {accept_all};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "policy message check failed: %s\n", what);
  std::abort();
}

void check_table() {
  const PolicyEngineState &s = g_nv.policy;
  if (s.used > s.allocated) fail("used size beyond the allocated size");
  UINT32 off = 0, count = 0;
  while (off < s.used) {
    const uint8_t *e = s.table + off;
    if (s.used - off < POLICY_ENTRY_HEADER_SIZE || !policy_entry_is_valid(e)) fail("invalid entry in the table");
    UINT32 size = le16(e + POLICY_OFF_SIZE);
    if (size > s.used - off) fail("entry runs past the used size");
    off += size;
    count++;
  }
  if (off != s.used || count != s.count) fail("entries do not add up");
}

// Each policy's own name (with '#' as '0'), through the check.
void consult_policies() {
  const PolicyEngineState &s = g_nv.policy;
  for (UINT32 off = 0; off < s.used; off += le16(s.table + off + POLICY_OFF_SIZE)) {
    const uint8_t *e = s.table + off;
    UINT32 name_off = le16(e + POLICY_OFF_NAME_OFFSET), size = le16(e + POLICY_OFF_SIZE);
    std::vector<CHAR16> name;
    for (UINT32 p = name_off; p + 2 <= size; p += 2) {
      CHAR16 c = le16(e + p);
      name.push_back(c == u'#' ? u'0' : c);
    }
    if (name.empty() || name.back() != 0) name.push_back(0);
    EFI_GUID g;
    guid_from_bytes(&g, e + POLICY_OFF_NAMESPACE);
    uint8_t data[4] = {1, 2, 3, 4};
    policy_check_set_variable(name.data(), &g, 7, sizeof data, data);
    policy_check_set_variable(name.data(), &g, 0, 0, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nvhost::SmmCore core(nvhost::SmmCore::Options{.smram_size = 8ull << 20});
  nv_state_reset();
  g_nv.smst = core.smst();
  g_nv.buffer_validation = &g_validation;
  policy_engine_init();

  size_t pos = 0;
  for (int n = 0; pos + 3 <= size && n < 64; n++) {
    uint8_t flags = data[pos];
    size_t len = le16(data + pos + 1);
    pos += 3;
    if (flags & 2) len = VCPC_DUMP_MESSAGE_MIN;
    std::vector<uint8_t> msg(len ? len : 1, 0);
    size_t take = std::min(len, size - pos);
    if (take) std::memcpy(msg.data(), data + pos, take);
    pos += take;
    if ((flags & 1) && len >= VCPC_HEADER_SIZE) {
      st32(msg.data(), VCPC_SIGNATURE);
      st32(msg.data() + 4, VCPC_REVISION);
    }
    if ((flags & 2)) {
      uint8_t page = take > VCPC_HEADER_SIZE ? msg[VCPC_HEADER_SIZE] : 0;
      st32(msg.data() + VCPC_OFF_COMMAND, VCPC_DUMP);
      st32(msg.data() + VCPC_OFF_DUMP_PAGE, page % 8);
    }
    const std::vector<uint8_t> before = msg;
    UINTN msg_size = len;
    EFI_STATUS st = policy_comm_dispatch(nullptr, nullptr, msg.data(), &msg_size);
    if (st == EFI_INVALID_PARAMETER && msg != before) fail("a refused message was written");
    if (st != EFI_SUCCESS && st != EFI_INVALID_PARAMETER) fail("unexpected handler status");
    check_table();
  }
  consult_policies();

  nv_state_reset();  // the core and its SMRAM go with this input
  return 0;
}
