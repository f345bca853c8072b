// Records written by the record writer, compared byte for byte with records
// that the independent image builder composes; room rules; repair after
// injected flash faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nv_le.h"
#include "nvar.h"
#include "support/flash_fixture.h"
#include "update/writer_helpers.h"

using namespace wt;
using nvt::Head;
using nvt::StoreImage;
using nvt::Update;
using nvt::kVendor;
using nvt::kVendor2;

namespace {

// Neither this nor APPEND is a complete attribute set; the calls below OR them onto NV_BS or
// NV_BS_RT.
constexpr UINT32 TIME_AUTH = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

// The digest counts up from the seed, modulo 256, so seed 0x40 gives 0x40 to 0x5F and a shifted or
// partly copied digest shows up. The fixed bits value 0x21 pairs with attr_bits 0x20 on the
// builder side; the loading test expects the same extra 0x01 when 0x10 comes back as 0x11.
AuthState auth_state(uint64_t stamp, uint8_t digest_seed) {
  AuthState a{};
  a.bits = 0x21;
  a.stamp = stamp;
  for (int i = 0; i < 32; ++i) a.digest[i] = uint8_t(digest_seed + i);
  return a;
}

// Must fill the digest with the same formula as auth_state, since equal seeds have to give equal
// bytes in the written and the built image.
nvt::Auth builder_auth(uint8_t bits, uint64_t stamp, uint8_t digest_seed) {
  nvt::Auth a;
  a.attr_bits = bits;
  a.stamp = stamp;
  for (int i = 0; i < 32; ++i) a.digest[i] = uint8_t(digest_seed + i);
  return a;
}

// The two callbacks work on separate stores of the same size and must add the same records in the
// same order, because the images are compared as a whole. An ASSERT inside a callback leaves only
// that callback, so the comparison after it still runs.
struct ExactCase {
  const char *what;
  size_t size;
  std::function<void(StoreDescriptor &)> write;  // through the writer
  std::function<void(StoreImage &)> expect;      // through the builder
};

}  // namespace

TEST(RecordWriter, RecordsMatchTheBuilderByteForByte) {
  const AuthState a1 = auth_state(0x0102030405060708ull, 0x40);
  const ExactCase cases[] = {
      {"8-bit name, runtime, full GUID, checksummed", 0x1000,
       [](StoreDescriptor &d) { ASSERT_EQ(put_head(d, u"Lang", kVendor, NV_BS_RT, {1, 2, 3}), EFI_SUCCESS); },
       [](StoreImage &i) { i.head({.name = u"Lang", .guid = kVendor, .runtime = true, .data = {1, 2, 3}, .written = true}); }},
      {"U+00E9 keeps the name 8-bit, U+0100 makes it UCS-2", 0x1000,
       [](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"Caf\u00e9", kVendor, NV_BS, {7}), EFI_SUCCESS);
         ASSERT_EQ(put_head(d, u"A\u0100B", kVendor, NV_BS, {8}), EFI_SUCCESS);
       },
       [](StoreImage &i) {
         i.head({.name = u"Caf\u00e9", .guid = kVendor, .form = nvt::NameForm::Ascii, .data = {7}, .written = true});
         i.head({.name = u"A\u0100B", .guid = kVendor, .form = nvt::NameForm::Ucs2, .data = {8}, .written = true});
       }},
      {"hardware error record, empty value", 0x1000,
       [](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"HwErrRec0001", kVendor, NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, {}),
                   EFI_SUCCESS);
       },
       [](StoreImage &i) { i.head({.name = u"HwErrRec0001", .guid = kVendor, .runtime = true, .hw_error = true, .written = true}); }},
      {"every head carries its GUID in full, whatever the table holds", 0x1000,
       [](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"A", kVendor, NV_BS, {1}), EFI_SUCCESS);
         ASSERT_EQ(put_head(d, u"B", kVendor2, NV_BS, {2}), EFI_SUCCESS);
         ASSERT_EQ(put_head(d, u"C", kVendor, NV_BS, {3}), EFI_SUCCESS);
       },
       [](StoreImage &i) {
         i.head({.name = u"A", .guid = kVendor, .data = {1}, .written = true});
         i.head({.name = u"B", .guid = kVendor2, .data = {2}, .written = true});
         i.head({.name = u"C", .guid = kVendor, .data = {3}, .written = true});
       }},
      {"update records 0x98 with their back links, each linked from the old tail", 0x1000,
       [](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"V", kVendor, NV_BS, {1, 1}), EFI_SUCCESS);
         ASSERT_EQ(put_head(d, u"W", kVendor, NV_BS, {5}), EFI_SUCCESS);
         ASSERT_EQ(put_update(d, u"V", kVendor, NV_BS, {2, 2, 2}), EFI_SUCCESS);
         ASSERT_EQ(put_update(d, u"V", kVendor, NV_BS, {3}), EFI_SUCCESS);
       },
       [](StoreImage &i) {
         size_t v = i.head({.name = u"V", .guid = kVendor, .data = {1, 1}, .written = true});
         i.head({.name = u"W", .guid = kVendor, .data = {5}, .written = true});
         size_t u1 = i.update(v, {.data = {2, 2, 2}, .written = true});
         i.update(u1, {.data = {3}, .written = true});
       }},
      {"append write puts the old data in front, also for zero new bytes", 0x1000,
       [](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"L", kVendor, NV_BS, {1, 2}), EFI_SUCCESS);
         ASSERT_EQ(put_update(d, u"L", kVendor, NV_BS | APPEND, {3}), EFI_SUCCESS);
         ASSERT_EQ(put_update(d, u"L", kVendor, NV_BS | APPEND, {}), EFI_SUCCESS);
       },
       [](StoreImage &i) {
         size_t h = i.head({.name = u"L", .guid = kVendor, .data = {1, 2}, .written = true});
         size_t u1 = i.update(h, {.data = {1, 2, 3}, .written = true});
         i.update(u1, {.data = {1, 2, 3}, .written = true});
       }},
      {"head with old data in front of the new data", 0x1000,
       [](StoreDescriptor &d) {
         const Bytes old = {9, 8}, add = {7};
         ASSERT_EQ(record_append_head(u"D", &kVendor, NV_BS | APPEND, add.size(), add.data(), &d, nullptr, nullptr,
                                      old.data(), old.size()),
                   EFI_SUCCESS);
       },
       [](StoreImage &i) { i.head({.name = u"D", .guid = kVendor, .data = {9, 8, 7}, .written = true}); }},
      {"authenticated head (44-byte extended header) and update 0xD8 (15 bytes)", 0x1000,
       [a1](StoreDescriptor &d) {
         ASSERT_EQ(put_head(d, u"db", kVendor, NV_BS_RT | TIME_AUTH, {0xAA, 0xBB}, &a1), EFI_SUCCESS);
         AuthState a2 = a1;
         a2.stamp = 0x1111222233334444ull;
         ASSERT_EQ(put_update(d, u"db", kVendor, NV_BS_RT | TIME_AUTH, {0xCC}, &a2), EFI_SUCCESS);
       },
       [](StoreImage &i) {
         size_t h = i.head({.name = u"db",
                            .guid = kVendor,
                            .runtime = true,
                            .data = {0xAA, 0xBB},
                            .auth = builder_auth(0x20, 0x0102030405060708ull, 0x40), .written = true});
         i.update(h, {.data = {0xCC}, .auth_stamp = 0x1111222233334444ull, .written = true});
       }},
      {"257 GUIDs are all carried in full; the table stays empty", 0x4000,
       [](StoreDescriptor &d) {
         for (uint32_t n = 0; n <= 256; ++n) {
           std::u16string name = u"G" + std::u16string(1, char16_t(u'A' + n % 26));
           ASSERT_EQ(put_head(d, name.c_str(), nvt::guid_n(n), NV_BS, {uint8_t(n)}), EFI_SUCCESS) << n;
         }
         EXPECT_EQ(d.guid_count, 1);
       },
       [](StoreImage &i) {
         for (uint32_t n = 0; n <= 256; ++n) {
           std::u16string name = u"G" + std::u16string(1, char16_t(u'A' + n % 26));
           i.head({.name = name, .guid = nvt::guid_n(n), .data = {uint8_t(n)}, .written = true});
         }
       }},
  };
  for (const ExactCase &c : cases) {
    SCOPED_TRACE(c.what);
    MemStore s(c.size);
    c.write(s.d);
    StoreImage want(c.size);
    c.expect(want);
    EXPECT_TRUE(s.img.bytes() == want.bytes()) << first_diff(s.img.base(), want.base(), c.size);
    EXPECT_EQ(off(s.d, s.d.free_ptr), want.end());
    // No table entry is written (every head carries its GUID in full); the
    // count covers one entry once the store holds a record, as a scan finds.
    EXPECT_EQ(want.guid_count(), 0u);
    EXPECT_EQ(s.d.guid_count, want.end() > 0 ? 1 : 0);
    // A fresh scan of the written image agrees with the descriptor the writer kept.
    StoreDescriptor again = nvt::describe(s.img, s.d.flags, true, mem_iface());
    EXPECT_EQ(again.free_ptr, s.d.free_ptr);
    EXPECT_EQ(again.guid_count, s.d.guid_count);
    EXPECT_EQ(again.last_record_size, s.d.last_record_size);
  }
}

TEST(RecordWriter, CopyKeepsFullGuidStampAndDigest) {
  Pool pool(0x1000);
  StoreImage src(0x1000);
  src.head({.name = u"Full", .guid = kVendor2, .full_guid = true, .data = {4, 5}});
  size_t h = src.head({.name = u"KEK",
                       .guid = kVendor,
                       .runtime = true,
                       .data = {1},
                       .auth = builder_auth(0x20, 77, 0x10)});
  src.update(h, {.data = {2, 3}, .auth_stamp = 99});
  StoreDescriptor sd = nvt::describe(src, STORE_FLAG_NV, true, mem_iface());
  MemStore dst(0x1000);

  ASSERT_EQ(variable_copy(u"Full", &kVendor2, &sd, &dst.d), EFI_SUCCESS);
  ASSERT_EQ(variable_copy(u"KEK", &kVendor, &sd, &dst.d), EFI_SUCCESS);

  StoreImage want(0x1000);
  want.head({.name = u"Full", .guid = kVendor2, .full_guid = true, .data = {4, 5}, .written = true});
  // The copy is one head record with the current value, the tail's stamp and
  // the head's digest.
  want.head({.name = u"KEK",
             .guid = kVendor,
             .runtime = true,
             .data = {2, 3},
             .auth = builder_auth(0x20, 99, 0x10),
             .written = true});
  EXPECT_TRUE(dst.img.bytes() == want.bytes()) << first_diff(dst.img.base(), want.base(), 0x1000);
  EXPECT_EQ(g_nv.scratch.mask, 0) << "every scratch slot returned";
}

TEST(RecordWriter, CopyIntoAStoreThatHoldsTheVariableWritesNothing) {
  Pool pool(0x1000);
  MemStore src(0x1000), dst(0x1000);
  ASSERT_EQ(put_head(src.d, u"E", kVendor, NV_BS, {1, 2}), EFI_SUCCESS);
  // The target's value is empty on purpose: what blocks the copy is that the variable exists, not
  // that it has data. A check on length would wrongly write the source's {1, 2}.
  ASSERT_EQ(put_head(dst.d, u"E", kVendor, NV_BS, {}), EFI_SUCCESS);  // zero-length value
  const Bytes before = dst.img.bytes();
  const StoreDescriptor d0 = dst.d;
  EXPECT_EQ(variable_copy(u"E", &kVendor, &src.d, &dst.d), EFI_ALREADY_STARTED);
  EXPECT_TRUE(dst.img.bytes() == before);
  EXPECT_EQ(dst.d.free_ptr, d0.free_ptr);
  EXPECT_EQ(variable_copy(u"Missing", &kVendor, &src.d, &dst.d), EFI_NOT_FOUND);
  EXPECT_EQ(variable_copy(nullptr, &kVendor, &src.d, &dst.d), EFI_INVALID_PARAMETER);
  // The refused, missing and invalid calls above must all have given back any scratch slot they
  // took.
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

// The room rule keeps 10 erased bytes below the slot the next new GUID takes.
// The first record of a store makes the count of table entries 1 (as a scan
// counts it), so it must leave room for that.
TEST(RecordWriter, RoomRuleAtTheExactLimit) {
  constexpr size_t S = 0x400;
  struct Case {
    const char *what;
    bool new_guid;
  } cases[] = {{"first head of an empty store", true}, {"update", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t extra : {0u, 1u}) {
      MemStore s(S);
      size_t data = 0;
      if (c.new_guid) {
        // free + R <= S - 16 * 2 - 10, R = 10 + 16 + 2 + data + 4 ("A" + NUL,
        // full GUID, checksummed extended header).
        data = S - 32 - 10 - 32 + extra;
      } else {
        ASSERT_EQ(put_head(s.d, u"A", kVendor, NV_BS, {1}), EFI_SUCCESS);
        // free + R <= S - 16 * 2 - 10, R = 10 + data + 7 (extended header
        // with the back link).
        data = S - 32 - 10 - off(s.d, s.d.free_ptr) - 17 + extra;
      }
      const Bytes before = s.img.bytes();
      const StoreDescriptor d0 = s.d;
      const Bytes v = pattern(data, 3);
      EFI_STATUS st = c.new_guid ? put_head(s.d, u"A", kVendor, NV_BS, v) : put_update(s.d, u"A", kVendor, NV_BS, v);
      if (extra == 0) {
        EXPECT_EQ(st, EFI_SUCCESS);
        EXPECT_EQ(off(s.d, s.d.free_ptr) + 10, S - 16 * (s.d.guid_count + 1));
      } else {
        EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(s.img.bytes() == before) << "nothing programmed";
        EXPECT_EQ(s.d.free_ptr, d0.free_ptr);
        EXPECT_EQ(s.d.guid_count, d0.guid_count);
        EXPECT_EQ(s.d.last_record_size, d0.last_record_size);
      }
    }
  }
}

// The size field has 16 bits: a record of 65535 bytes or more is refused
// rather than written with a truncated size.
TEST(RecordWriter, RecordsLargerThanTheSizeFieldAreRefused) {
  constexpr size_t S = 0x30000;
  const AuthState a = auth_state(5, 1);
  struct Case {
    const char *what;
    size_t fixed;  // record bytes besides the value
    UINT32 attrs;
    bool update;
  } cases[] = {
      {"plain head", 10 + 16 + 2 + 4, NV_BS, false},
      {"authenticated head", 10 + 16 + 2 + 44, NV_BS | TIME_AUTH, false},
      {"plain update", 10 + 7, NV_BS, true},
      {"authenticated update", 10 + 15, NV_BS | TIME_AUTH, true},
  };
  for (const Case &c : cases) {
    for (size_t extra : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + (extra ? ", one byte over" : ", exactly 65534"));
      MemStore s(S);
      if (c.update) ASSERT_EQ(put_head(s.d, u"A", kVendor, c.attrs, {1}, &a), EFI_SUCCESS);
      const Bytes before = s.img.bytes();
      const Bytes v = pattern(0xFFFE - c.fixed + extra, 1);
      EFI_STATUS st = c.update ? put_update(s.d, u"A", kVendor, c.attrs, v, &a) : put_head(s.d, u"A", kVendor, c.attrs, v, &a);
      if (extra == 0) {
        ASSERT_EQ(st, EFI_SUCCESS);
        EXPECT_EQ(s.d.last_record_size, 0xFFFE);
        EXPECT_EQ(value(s.d, u"A", kVendor), v);
      } else {
        EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(s.img.bytes() == before);
      }
    }
  }
  // An append that pushes the update over the limit is refused as well.
  MemStore s(S);
  ASSERT_EQ(put_head(s.d, u"A", kVendor, NV_BS, pattern(40000, 2)), EFI_SUCCESS);
  EXPECT_EQ(put_update(s.d, u"A", kVendor, NV_BS | APPEND, pattern(30000, 3)), EFI_OUT_OF_RESOURCES);
}

TEST(RecordWriter, UpdateArguments) {
  MemStore s(0x1000);
  ASSERT_EQ(put_head(s.d, u"A", kVendor, NV_BS_RT, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(put_head(s.d, u"Auth", kVendor, NV_BS | TIME_AUTH, {1}), EFI_SUCCESS);
  const Bytes before = s.img.bytes();
  // Unchanged value: nothing programmed.
  EXPECT_EQ(put_update(s.d, u"A", kVendor, NV_BS_RT, {1, 2}), EFI_SUCCESS);
  // Attributes that disagree with the head record or the store.
  for (UINT32 attrs : {NV_BS, UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
                       NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, NV_BS_RT | TIME_AUTH})
    EXPECT_EQ(put_update(s.d, u"A", kVendor, attrs, {9}), EFI_INVALID_PARAMETER) << attrs;
  // The reverse of the last loop entry: an authenticated variable cannot be updated with
  // attributes that drop the authentication bit.
  EXPECT_EQ(put_update(s.d, u"Auth", kVendor, NV_BS, {9}), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(s.img.bytes() == before);

  // A store without flash access interface cannot be written.
  StoreDescriptor ro = s.d;
  // The copied descriptor still points at the same image, so a write through it would show up in
  // the comparison with the bytes saved above.
  ro.flash = nullptr;
  EXPECT_EQ(put_head(ro, u"B", kVendor, NV_BS, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(put_update(ro, u"A", kVendor, NV_BS_RT, {9}), EFI_UNSUPPORTED);
  EXPECT_TRUE(s.img.bytes() == before);
}

// Appending nothing to an empty value would be a 10-byte record, which no
// walk accepts as valid: the value stays as it is and nothing is programmed,
// so the chain stays open for the next value.
TEST(RecordWriter, AppendingNothingToAnEmptyValueProgramsNothing) {
  MemStore s(0x1000);
  ASSERT_EQ(put_head(s.d, u"E", kVendor, NV_BS | APPEND, {}), EFI_SUCCESS);
  const Bytes before = s.img.bytes();
  uint8_t *free_before = s.d.free_ptr;
  EXPECT_EQ(put_update(s.d, u"E", kVendor, NV_BS | APPEND, {}), EFI_SUCCESS);
  EXPECT_TRUE(s.img.bytes() == before);
  EXPECT_EQ(s.d.free_ptr, free_before);
  EXPECT_EQ(value(s.d, u"E", kVendor), Bytes{});
  EXPECT_EQ(put_update(s.d, u"E", kVendor, NV_BS, {5}), EFI_SUCCESS);
  EXPECT_EQ(value(s.d, u"E", kVendor), Bytes{5});
}

// A tail whose next field is already programmed (a link cut short) must not
// be linked again: the new distance would be AND-ed into the old bits.
TEST(RecordWriter, TailWithProgrammedNextIsNotLinkedAgain) {
  StoreImage img(0x1000);
  size_t h = img.head({.name = u"A", .guid = kVendor, .data = {1}});
  img.update(h, {.data = {2}, .torn = true});  // linked, but the update never became valid
  StoreDescriptor d = nvt::describe(img, STORE_FLAG_NV, true, mem_iface());
  // The reader falls back to the head's value because the linked update is not valid, so the
  // variable still looks normal although its chain cannot grow.
  ASSERT_EQ(value(d, u"A", kVendor), Bytes{1});
  const Bytes before = img.bytes();
  // The status is the same as for a full store. write_value reacts to it by compacting, which
  // gives the variable a fresh head.
  EXPECT_EQ(put_update(d, u"A", kVendor, NV_BS, {3}), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(img.bytes() == before);
}

TEST(AuthState, LoadedFromHeadAndTail) {
  StoreImage img(0x1000);
  size_t h = img.head({.name = u"PK", .guid = kVendor, .data = {1}, .auth = builder_auth(0x10, 5, 0x80)});
  img.update(h, {.data = {2}, .auth_stamp = 6});
  img.head({.name = u"Plain", .guid = kVendor, .data = {1}});
  StoreDescriptor nv = nvt::describe(img, STORE_FLAG_NV);
  uint8_t *head = store_find(u"PK", &kVendor, &nv, nullptr);
  ASSERT_NE(head, nullptr);
  AuthState a;
  // The head supplies bits and digest and the tail supplies the stamp, so the result has to be 6
  // from the update and not 5 from the head.
  auth_state_load(head, nvar_chain_tail(head, &nv), &nv, &a);
  EXPECT_EQ(a.bits, 0x11u);
  EXPECT_EQ(a.stamp, 6u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.digest[i], uint8_t(0x80 + i));

  StoreDescriptor vol = nvt::describe(img, 0);
  uint8_t *plain = store_find(u"Plain", &kVendor, &vol, nullptr);
  // The head is passed as its own tail because this chain has one record. The structure still
  // holds the values loaded for PK, so the zeros checked below prove that the call clears all of
  // it.
  auth_state_load(plain, plain, &vol, &a);
  AuthState zero{};
  EXPECT_EQ(a.bits, 0u);
  EXPECT_EQ(a.stamp, 0u);
  EXPECT_EQ(std::memcmp(a.digest, zero.digest, 32), 0);
}

// ---- injected flash faults on the flash-backed store ----

namespace {

using Op = nvhost::FlashDevice::Op;

}  // namespace

TEST(RecordWriterFaults, FailedStepsGiveDeviceErrorAndARepairedDescriptor) {
  struct Case {
    const char *what;
    bool update;   // an update of "A" instead of a head record (no GUID table entry: the GUID is in full)
    Op op;
    uint64_t nth;
    // Expected descriptor change, relative to the free pointer before the write.
    bool free_moves;     // free pointer moved past the failed record
    bool stays_on_record;  // free pointer stays on a valid unlinked record
    int guid_count_delta;
  } cases[] = {
      {"enable_write fails", false, Op::EnableWrite, 1, false, false, 0},
      {"record program fails", false, Op::Write, 1, false, false, 0},
      {"signature program fails", false, Op::Write, 2, true, false, 0},
      {"update: record program fails", true, Op::Write, 1, false, false, 0},
      {"update: signature program fails", true, Op::Write, 2, true, false, 0},
      {"update: link program fails", true, Op::Write, 3, false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlashStore fs;
    ASSERT_EQ(put_head(fs.d, u"A", kVendor, NV_BS, {1, 2}), EFI_SUCCESS);
    const StoreDescriptor d0 = fs.d;
    fs.rig.dev().fail_call(c.op, c.nth);
    EFI_STATUS st = c.update ? put_update(fs.d, u"A", kVendor, NV_BS, {3, 4, 5})
                             : put_head(fs.d, u"B", kVendor2, NV_BS, {6, 7});
    EXPECT_EQ(st, EFI_DEVICE_ERROR);
    fs.rig.dev().clear_faults();
    EXPECT_FALSE(fs.rig.dev().write_enabled()) << "disable_write always follows";
    EXPECT_TRUE(fs.image_is_flash()) << "the image shows what the flash holds";
    EXPECT_EQ(fs.d.guid_count, d0.guid_count + c.guid_count_delta);
    const uint32_t r = c.update ? 10 + 3 + 7 : 10 + 16 + 2 + 2 + 4;
    if (c.free_moves) {
      EXPECT_EQ(fs.d.free_ptr, d0.free_ptr + r);
      EXPECT_EQ(fs.d.last_record_size, 0);
    } else if (c.stays_on_record) {
      EXPECT_EQ(fs.d.free_ptr, d0.free_ptr);
      EXPECT_EQ(fs.d.last_record_size, r);
    } else {
      EXPECT_EQ(fs.d.free_ptr, d0.free_ptr);
      EXPECT_EQ(fs.d.last_record_size, d0.last_record_size);
    }
    // Whatever was left, the old value is what the store holds, and a reload
    // from flash agrees.
    EXPECT_EQ(value(fs.d, u"A", kVendor), (Bytes{1, 2}));
    EXPECT_EQ(value(fs.d, u"B", kVendor2), std::nullopt);
    fs.open();
    EXPECT_EQ(value(fs.d, u"A", kVendor), (Bytes{1, 2}));
    EXPECT_EQ(value(fs.d, u"B", kVendor2), std::nullopt);
  }
}

TEST(RecordWriterFaults, RepairOfPartlyProgrammedBytes) {
  // A record program that failed after some bytes reached flash: the free
  // pointer moves to the first programmed byte so the store reads as not ready.
  MemStore s(0x1000);
  ASSERT_EQ(put_head(s.d, u"A", kVendor, NV_BS, {1}), EFI_SUCCESS);
  uint8_t *f = s.d.free_ptr;
  f[7] = 0x12;  // a stray programmed byte inside the composed range
  const StoreDescriptor d0 = s.d;
  // The composed range runs from f to f + 20. The first byte in it that is not 0xFF is at f + 7,
  // so store_clean then finds 0x12 at the free pointer and reports false.
  record_repair(&s.d, f + 20, 20, f);
  EXPECT_EQ(s.d.free_ptr, f + 7);
  EXPECT_EQ(s.d.last_record_size, 20);
  // Nothing composed: nothing to do.
  s.d = d0;
  // The end equals the start, so the range is empty. The stray byte is still in the image at f +
  // 7, yet the descriptor must not move.
  record_repair(&s.d, f, 20, f);
  EXPECT_EQ(s.d.free_ptr, d0.free_ptr);
  EXPECT_EQ(s.d.last_record_size, d0.last_record_size);
}
