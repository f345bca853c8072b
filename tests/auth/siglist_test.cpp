// Signature list check and append merge over hand-built EFI_SIGNATURE_LIST
// payloads: well-formedness, truncation, stray bytes, duplicate removal, and
// walks over lists whose sizes could not describe a list.
#include <gtest/gtest.h>

#include <vector>

#include "auth/siglist.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kSha256 = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
constexpr EFI_GUID kSha1 = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
constexpr EFI_GUID kOwnerA = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kOwnerB = {0xBBBBBBBB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

Bytes hash(uint8_t fill) { return Bytes(32, fill); }

// One list of `type` holding the given signature data, each under `owner`.
Bytes list(const EFI_GUID &type, const std::vector<Bytes> &sigs, const EFI_GUID &owner = kOwnerA,
           uint32_t header_size = 0) {
  uint32_t sig_size = 16 + uint32_t(sigs.empty() ? 32 : sigs[0].size());
  Bytes out(28 + header_size);
  guid_to_bytes(out.data(), &type);
  st32(out.data() + 16, uint32_t(28 + header_size + sigs.size() * sig_size));
  st32(out.data() + 20, header_size);
  st32(out.data() + 24, sig_size);
  for (const Bytes &s : sigs) {
    Bytes o(16);
    guid_to_bytes(o.data(), &owner);
    out.insert(out.end(), o.begin(), o.end());
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

EFI_STATUS check(const Bytes &payload, UINT64 *count = nullptr) {
  return siglist_check(payload.data(), payload.size(), count);
}

TEST(SigListCheck, WellFormedPayloadsAndTheirCounts) {
  UINT64 n = 0;
  EXPECT_EQ(check(list(kSha256, {hash(1), hash(2)}), &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(check(cat({list(kSha256, {hash(1)}), list(kSha256, {hash(2), hash(3)})}), &n), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  // Stray bytes behind the last list stay and do not count.
  EXPECT_EQ(check(cat({list(kSha256, {hash(1)}), Bytes(10, 0xEE)}), &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
}

TEST(SigListCheck, RefusedPayloads) {
  Bytes one = list(kSha256, {hash(1)});
  Bytes too_long = one;
  st32(too_long.data() + 16, uint32_t(one.size() + 1));
  Bytes header4 = list(kSha256, {hash(1)}, kOwnerA, 4);
  Bytes zero_sig = one;
  st32(zero_sig.data() + 24, 0);
  Bytes short_sig = one;  // 28 + 2 * 15 bytes: a multiple, but no owner GUID fits
  st32(short_sig.data() + 16, 28 + 30);
  st32(short_sig.data() + 24, 15);
  short_sig.resize(58);
  Bytes ragged = one;  // 28 + 48 is not a multiple of 33
  st32(ragged.data() + 24, 33);
  Bytes small = one;  // below 45 bytes
  st32(small.data() + 16, 44);
  st32(small.data() + 24, 16);
  small.resize(44);
  struct Case {
    const char *what;
    Bytes payload;
    EFI_STATUS expected;
  } cases[] = {
      {"empty", {}, EFI_SECURITY_VIOLATION},
      {"ten bytes", Bytes(10, 0), EFI_SECURITY_VIOLATION},
      {"first list longer than the payload", too_long, EFI_SECURITY_VIOLATION},
      {"oversized payload", Bytes(0x30001, 0), EFI_SECURITY_VIOLATION},
      {"SHA-1 list", list(kSha1, {Bytes(20, 1)}), EFI_INVALID_PARAMETER},
      {"header size 4", header4, EFI_INVALID_PARAMETER},
      {"signature size 0", zero_sig, EFI_INVALID_PARAMETER},
      {"signature size below the owner GUID", short_sig, EFI_INVALID_PARAMETER},
      {"list not a multiple of the signature size", ragged, EFI_INVALID_PARAMETER},
      {"list below 45 bytes", small, EFI_INVALID_PARAMETER},
      {"good list then a bad one", cat({one, list(kSha1, {Bytes(20, 1)})}), EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.payload), c.expected);
  }
}

struct MergeResult {
  EFI_STATUS status;
  Bytes payload;
};

MergeResult merge(Bytes payload, const Bytes &stored) {
  UINT64 size = payload.size();
  EFI_STATUS st = siglist_merge(payload.data(), &size, stored.data(), stored.size());
  payload.resize(size);
  return {st, payload};
}

TEST(SigListMerge, DropsWhatIsStored) {
  const Bytes stored = list(kSha256, {hash(0xA)});
  auto r = merge(list(kSha256, {hash(0xA), hash(0xB)}), stored);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.payload, list(kSha256, {hash(0xB)}));

  r = merge(list(kSha256, {hash(0xA)}), stored);
  EXPECT_EQ(r.status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(r.payload.empty());

  // The owner GUID is not compared.
  r = merge(list(kSha256, {hash(0xA)}, kOwnerB), stored);
  EXPECT_EQ(r.status, EFI_ALREADY_STARTED);

  // Lists of another type or size are stepped over.
  const Bytes other = list(kSha256, {Bytes(48, 0xA)});
  r = merge(cat({other, list(kSha256, {hash(0xA)})}), stored);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.payload, other);

  // Nothing stored, or the payload is the stored data itself: unchanged.
  Bytes p = list(kSha256, {hash(0xA)});
  UINT64 size = p.size();
  EXPECT_EQ(siglist_merge(p.data(), &size, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(siglist_merge(p.data(), &size, p.data(), p.size()), EFI_SUCCESS);
  EXPECT_EQ(size, p.size());
}

TEST(SigListMerge, ListEmptiedByTheMergeGoesWhole) {
  // A list left as a bare header would be refused by the check: the merge
  // removes it instead of storing it.
  const Bytes stored = list(kSha256, {hash(0xA)});
  const Bytes keep = list(kSha256, {hash(0xC)});
  auto r = merge(cat({list(kSha256, {hash(0xA), hash(0xA)}), keep}), stored);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.payload, keep);
  EXPECT_EQ(check(r.payload), EFI_SUCCESS);
  r = merge(list(kSha256, {hash(0xA), hash(0xA)}), stored);
  EXPECT_EQ(r.status, EFI_ALREADY_STARTED);
  // Stray bytes left with no list before them are dropped too.
  r = merge(cat({list(kSha256, {hash(0xA)}), Bytes(10, 0xEE)}), stored);
  EXPECT_EQ(r.status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(r.payload.empty());
}

TEST(SigListMerge, StoredListsThatCannotBeListsEndTheWalk) {
  const Bytes payload = list(kSha256, {hash(0xA)});
  Bytes zero_size = list(kSha256, {hash(0xA)});
  st32(zero_size.data() + 16, 0);
  Bytes below_header = zero_size;
  st32(below_header.data() + 16, 20);
  Bytes past_end = list(kSha256, {hash(0xA)});
  st32(past_end.data() + 16, 4096);
  Bytes short_sig = list(kSha256, {hash(0xA)});
  st32(short_sig.data() + 24, 8);
  for (const Bytes &stored : {zero_size, below_header, past_end, short_sig}) {
    auto r = merge(payload, stored);  // returns: no endless walk, no read past the data
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.payload, payload);
  }
}

}  // namespace
