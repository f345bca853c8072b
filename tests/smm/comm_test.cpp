// The communication-buffer handler: the request rules of the nine commands,
// buffers it must not touch, requests that change while it runs, and
// replies that must never carry an SMRAM address.
#include <gtest/gtest.h>

#include <string>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "lookup/next_name.h"
#include "nv_le.h"
#include "nv_state.h"
#include "smm/smm.h"
#include "support/boot_support.h"
#include "support/image_builder.h"
#include "support/pool_failure.h"

using namespace nvhost;
using nvt::kVendor;
using nvtest::Bytes;

namespace {

constexpr uint8_t kProperty[24] = {1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};

class Comm : public ::testing::Test {
 protected:
  // Later tests depend on this variable: attributes 7 and the four bytes 1 to 4 are what the
  // replies are compared with.
  void SetUp() override {
    p_ = nvtest::boot_platform();
    ASSERT_EQ(nvtest::comm_set(*p_, u"Present", kVendor, 7, {1, 2, 3, 4}), EFI_SUCCESS);
  }
  // Sends and returns the reply.
  Bytes send(Bytes r, size_t skew = 0) {
    comm::Buffer b(r, skew);
    EXPECT_EQ(b.send(p_->smm()), EFI_SUCCESS);
    return b.message_bytes();
  }
  std::unique_ptr<Platform> p_;
};

// A well-formed request of every command that carries sizes, and how to
// break it.
struct Sized {
  const char *what;
  Bytes request;
  EFI_STATUS good;       // the status of the request as it is
  size_t name_size_at;   // offset of NameSize
  size_t name_at;        // offset of the name
  bool odd_allowed;      // an odd NameSize is not refused by itself
};

// The offsets let one test damage every kind of request in the same way. Each request must be
// valid as it stands, or the damaged copies would be refused for the wrong reason.
std::vector<Sized> sized_requests() {
  return {
      {"get variable", comm::get_variable(u"Present", kVendor, 4), EFI_SUCCESS, COMM_VAR_OFF_NAME_SIZE, COMM_VAR_HEADER,
       false},
      {"set variable", comm::set_variable(u"Other", kVendor, 7, {9}), EFI_SUCCESS, COMM_VAR_OFF_NAME_SIZE,
       COMM_VAR_HEADER, false},
      {"get next name", comm::get_next_name(u"", kVendor, 64), EFI_SUCCESS, COMM_NAME_OFF_NAME_SIZE, COMM_NAME_HEADER,
       true},
      {"lock variable", comm::lock_variable(u"Present", kVendor), EFI_SUCCESS, COMM_NAME_OFF_NAME_SIZE,
       COMM_NAME_HEADER, false},
      {"set property", comm::property(COMM_SET_PROPERTY, u"Present", kVendor, kProperty), EFI_SUCCESS,
       COMM_PROP_OFF_NAME_SIZE, COMM_PROP_HEADER, false},
      {"get property", comm::property(COMM_GET_PROPERTY, u"Present", kVendor, nullptr), EFI_SUCCESS,
       COMM_PROP_OFF_NAME_SIZE, COMM_PROP_HEADER, false},
  };
}

// Everything but the status field.
Bytes body(const Bytes &r) { return Bytes(r.begin() + 8, r.end()); }

}  // namespace

// Each request is sent intact first, to prove that only the damage causes the refusal. Then every
// broken copy must give an invalid parameter, an unchanged body, an unchanged variable store and
// no leaked pool.
TEST_F(Comm, MalformedRequestsAreRefusedAndChangeNothingButTheStatus) {
  for (const Sized &s : sized_requests()) {
    SCOPED_TRACE(s.what);
    size_t pool = p_->smm().live_allocations();
    EXPECT_EQ(comm::status_of(send(s.request)), s.good);
    // Every copy is freed; a new check property keeps its list entry.
    if (std::string(s.what) != "set property") EXPECT_EQ(p_->smm().live_allocations(), pool);
    // Taken again because setting a property may have left an allocation behind; the broken
    // requests are measured against the new level.
    pool = p_->smm().live_allocations();
    struct Broken {
      const char *how;
      Bytes r;
    };
    std::vector<Broken> broken;
    // Cuts the request off where the name would start, while its size fields still announce a
    // name.
    broken.push_back({"header only", Bytes(s.request.begin(), s.request.begin() + s.name_at)});
    broken.push_back({"shorter by a byte", Bytes(s.request.begin(), s.request.end() - 1)});
    Bytes longer = s.request;
    longer.push_back(0);
    broken.push_back({"longer by a byte", longer});
    Bytes no_nul = s.request;
    uint64_t ns = le64(no_nul.data() + s.name_size_at);
    // NameSize counts the terminating NUL, so the last character sits at ns - 2. For "Present"
    // that is 16 bytes with the NUL at offset 14, which becomes an X.
    st16(no_nul.data() + s.name_at + ns - 2, u'X');
    // A get-next request needs a NUL anywhere in its area: fill it all.
    if (s.odd_allowed)
      for (uint64_t i = 0; i + 1 < ns; i += 2) st16(no_nul.data() + s.name_at + i, u'X');
    broken.push_back({"name without NUL", no_nul});
    Bytes zero = s.request;
    st64(zero.data() + s.name_size_at, 0);
    broken.push_back({"NameSize 0", zero});
    Bytes huge = s.request;
    // The value is 2^64 - 2. It is even, so the odd-size rule can't be what refuses it, and adding
    // a header length to it would wrap round to a small number that seems to fit.
    st64(huge.data() + s.name_size_at, ~uint64_t(0) - 1);
    broken.push_back({"NameSize near 2^64", huge});
    if (!s.odd_allowed) {
      // Odd NameSize with the lengths still adding up.
      Bytes odd = s.request;
      // One byte is added behind the name and NameSize grows by one, for "Present" from 16 to 17.
      // The total still adds up, so only the oddness is left to refuse.
      odd.insert(odd.begin() + s.name_at + ns, 0);
      st64(odd.data() + s.name_size_at, ns + 1);
      broken.push_back({"odd NameSize", odd});
    }
    // This NameSize offset marks the get and set variable requests, the ones that also carry a
    // DataSize.
    if (s.name_size_at == COMM_VAR_OFF_NAME_SIZE) {
      Bytes data_size = s.request;
      st64(data_size.data() + COMM_VAR_OFF_DATA_SIZE, le64(data_size.data() + COMM_VAR_OFF_DATA_SIZE) + 1);
      broken.push_back({"DataSize one too large", data_size});
    }
    for (const Broken &b : broken) {
      SCOPED_TRACE(b.how);
      // The image is taken for each broken request, so a change can be pinned to the one that made
      // it.
      Bytes nv = nvtest::smm_nv_image();
      Bytes reply = send(b.r);
      EXPECT_EQ(p_->smm().live_allocations(), pool);
      EXPECT_EQ(comm::status_of(reply), EFI_INVALID_PARAMETER);
      EXPECT_EQ(body(reply), body(b.r));
      EXPECT_EQ(nvtest::smm_nv_image(), nv);
    }
  }
}

// Running out of pool must look like any other refusal: the status alone changes, and a copy made
// before the failing one is freed again.
TEST_F(Comm, WithoutPoolForACopyTheAnswerIsOutOfResourcesAndNothingChanges) {
  struct Case {
    const char *what;
    Bytes request;
    // A set variable request copies the name first and the data second, so 0 fails at the name and
    // 1 lets the name through and fails at the data. That second case is where a leaked name copy
    // would show.
    int allow;  // allocations that still succeed
  };
  const Case cases[] = {
      {"set variable, name", comm::set_variable(u"Other", kVendor, 7, {9}), 0},
      {"set variable, data", comm::set_variable(u"Other", kVendor, 7, {9}), 1},
      {"get variable", comm::get_variable(u"Present", kVendor, 4), 0},
      {"get next name", comm::get_next_name(u"", kVendor, 64), 0},
      {"lock variable", comm::lock_variable(u"Present", kVendor), 0},
      {"get property", comm::property(COMM_GET_PROPERTY, u"Present", kVendor, nullptr), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes nv = nvtest::smm_nv_image();
    size_t pool = p_->smm().live_allocations();
    Bytes reply;
    {
      // The shortage is limited to this one request; the scope ends before the comparisons.
      nvtest::PoolFailure dry(c.allow);
      reply = send(c.request);
    }
    EXPECT_EQ(comm::status_of(reply), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(body(reply), body(c.request));
    EXPECT_EQ(p_->smm().live_allocations(), pool);
    EXPECT_EQ(nvtest::smm_nv_image(), nv);
  }
}

TEST_F(Comm, FixedSizeCommands) {
  struct Case {
    Bytes r;
    EFI_STATUS expect;
  };
  Bytes query_long = comm::query(7);
  // Zero padding up to 48 bytes is already refused: the length has to match exactly, not merely be
  // sufficient.
  query_long.resize(48, 0);
  Bytes exit_long = comm::command(COMM_EXIT_BOOT_SERVICES);
  exit_long.push_back(0);
  Bytes arm_long = comm::command(COMM_ARM_WRITE_LOCK);
  arm_long.push_back(0);
  Bytes query_short = comm::query(7);
  query_short.pop_back();
  const Case cases[] = {
      {query_long, EFI_INVALID_PARAMETER},
      {query_short, EFI_INVALID_PARAMETER},
      {exit_long, EFI_INVALID_PARAMETER},
      {arm_long, EFI_INVALID_PARAMETER},
      {comm::command(0xC000000000000009ULL), EFI_INVALID_PARAMETER},
      {comm::command(0), EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    Bytes reply = send(c.r);
    EXPECT_EQ(comm::status_of(reply), c.expect);
    EXPECT_EQ(body(reply), body(c.r));
  }
  // The overlong exit and arm requests must have been refused before they had any effect.
  EXPECT_FALSE(g_nv.runtime);
  EXPECT_FALSE(g_nv.write_lock_armed);

  Bytes q = send(comm::query(7));
  EXPECT_EQ(comm::status_of(q), EFI_SUCCESS);
  EXPECT_GT(comm::u64_at(q, COMM_QUERY_OFF_MAX_STORAGE), comm::u64_at(q, COMM_QUERY_OFF_REMAINING));
  EXPECT_GT(comm::u64_at(q, COMM_QUERY_OFF_MAX_VARIABLE), 0u);
  EXPECT_EQ(comm::status_of(send(comm::command(COMM_ARM_WRITE_LOCK))), EFI_SUCCESS);
  // Arming is a one-way step, and a repeat is reported as already started while the lock stays
  // armed.
  EXPECT_EQ(comm::status_of(send(comm::command(COMM_ARM_WRITE_LOCK))), EFI_ALREADY_STARTED);
  EXPECT_TRUE(g_nv.write_lock_armed);
}

TEST_F(Comm, GetVariableWithoutRoomReportsSizeAndAttributes) {
  // Asking with no room is how a caller learns the size: the reply carries DataSize 4 and
  // attributes 7 along with the error.
  Bytes r = send(comm::get_variable(u"Present", kVendor, 0));
  EXPECT_EQ(comm::status_of(r), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE), 4u);
  EXPECT_EQ(comm::u32_at(r, COMM_VAR_OFF_ATTRIBUTES), 7u);
  r = send(comm::get_variable(u"Present", kVendor, 6));
  EXPECT_EQ(comm::status_of(r), EFI_SUCCESS);
  EXPECT_EQ(comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE), 4u);
  // The data area has 6 bytes but the value has 4. The value starts at the front of the area,
  // hence the range from 6 to 2 bytes before the end.
  EXPECT_EQ(Bytes(r.end() - 6, r.end() - 2), (Bytes{1, 2, 3, 4}));
  r = send(comm::get_variable(u"Absent", kVendor, 4));
  EXPECT_EQ(comm::status_of(r), EFI_NOT_FOUND);
}

// Walks the variables twice, once through the buffer and once through the service, and demands the
// same names and GUIDs in the same order.
TEST_F(Comm, EnumerationThroughTheBufferMatchesTheServiceAndASmallAreaGetsTheSize) {
  std::vector<std::pair<std::u16string, std::string>> via_comm, direct;
  std::u16string prev;
  EFI_GUID g{};
  // The bound ends the loop if the enumeration should ever run in circles.
  for (int guard = 0; guard < 1000; ++guard) {
    Bytes r = send(comm::get_next_name(prev, g, 256));
    if (comm::status_of(r) == EFI_NOT_FOUND) break;
    ASSERT_EQ(comm::status_of(r), EFI_SUCCESS);
    uint64_t n = comm::u64_at(r, COMM_NAME_OFF_NAME_SIZE);
    prev.clear();
    // Leaves out the terminating NUL, which n includes. For a two-letter name n is 6: i = 0 and 2
    // are read, and 4 + 2 < 6 is false.
    for (uint64_t i = 0; i + 2 < n; i += 2) prev.push_back(char16_t(le16(r.data() + COMM_NAME_HEADER + i)));
    g = comm::guid_at(r, COMM_NAME_OFF_GUID);
    via_comm.push_back({prev, nvt::guid_str(g)});
  }
  std::u16string name(256, u'\0');
  EFI_GUID dg{};
  for (;;) {
    // The service writes the actual name size back, so the full buffer size has to be set again
    // before every call.
    UINTN size = name.size() * 2;
    if (GetNextVariableName(&size, name.data(), &dg) != EFI_SUCCESS) break;
    direct.push_back({name.c_str(), nvt::guid_str(dg)});
  }
  EXPECT_EQ(via_comm, direct);
  ASSERT_FALSE(direct.empty());

  // Too small an area: the needed size, the area unchanged.
  Bytes small = comm::get_next_name(u"", kVendor, 2);
  Bytes r = send(small);
  EXPECT_EQ(comm::status_of(r), EFI_BUFFER_TOO_SMALL);
  // The needed size is in bytes and includes the NUL, so a first name of 5 characters asks for 12.
  EXPECT_EQ(comm::u64_at(r, COMM_NAME_OFF_NAME_SIZE), 2 * (direct[0].first.size() + 1));
  EXPECT_EQ(Bytes(r.begin() + COMM_NAME_HEADER, r.end()), Bytes(small.begin() + COMM_NAME_HEADER, small.end()));
}

TEST_F(Comm, AMessageOffAnEightByteBoundaryIsReadFromTheNextOne) {
  // Four bytes of padding, then the request: the handler skips the padding.
  Bytes req = comm::get_variable(u"Present", kVendor, 4);
  Bytes msg = req;
  msg.insert(msg.begin(), 4, 0xAB);
  // The skew of 4 and the 4 bytes of padding together put the request on the next 8-byte boundary.
  comm::Buffer b(msg, 4);
  ASSERT_EQ(b.send(p_->smm()), EFI_SUCCESS);
  Bytes out = b.message_bytes();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 0xAB));
  Bytes reply(out.begin() + 4, out.end());
  EXPECT_EQ(comm::status_of(reply), EFI_SUCCESS);
  EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{1, 2, 3, 4}));
  // Fewer than 8 bytes behind the boundary: nothing is written.
  comm::Buffer tiny(Bytes(11, 0xCD), 4);
  ASSERT_EQ(tiny.send(p_->smm()), EFI_SUCCESS);
  EXPECT_EQ(tiny.message_bytes(), Bytes(11, 0xCD));
}

TEST_F(Comm, BuffersTheValidationRefusesAreLeftByteForByte) {
  for (const Sized &s : sized_requests()) {
    SCOPED_TRACE(s.what);
    comm::Buffer b(s.request);
    Bytes before = b.raw_bytes();
    // Refusing the range at the message is enough. The handler must then not even write a status,
    // so the whole raw buffer is compared.
    p_->refuse_buffer(b.message(), 1);
    ASSERT_EQ(b.send(p_->smm()), EFI_SUCCESS);
    EXPECT_EQ(b.raw_bytes(), before);
    p_->accept_buffers();
  }
  // A buffer in SMRAM is refused too.
  Bytes req = comm::set_variable(u"FromSmram", kVendor, 7, {1});
  void *smram = nullptr;
  // The request is well-formed and lies in pool memory of the SMM core, so its location is the
  // only ground for ignoring it. The handler is called directly to pass that address.
  ASSERT_EQ(p_->smm().allocate_pool(EfiRuntimeServicesData, req.size(), &smram), EFI_SUCCESS);
  std::memcpy(smram, req.data(), req.size());
  UINTN size = req.size();
  EXPECT_EQ(comm_dispatch(nullptr, nullptr, smram, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(smram), static_cast<uint8_t *>(smram) + req.size()), req);
  // An unchanged buffer alone would not prove that the write was ignored, so the variable must be
  // absent too.
  EXPECT_EQ(nvtest::comm_get(*p_, u"FromSmram", kVendor), std::nullopt);
}

TEST_F(Comm, AfterReadyToLockLockAndSetPropertyAreDeniedAndGetPropertyStillAnswers) {
  p_->ready_to_lock();
  EXPECT_TRUE(g_nv.ready_to_lock);
  EXPECT_EQ(comm::status_of(send(comm::lock_variable(u"NotLocked", kVendor))), EFI_ACCESS_DENIED);
  EXPECT_EQ(comm::status_of(send(comm::property(COMM_SET_PROPERTY, u"Present", kVendor, kProperty))),
            EFI_ACCESS_DENIED);
  // Either a found property or "not found" would do here; what matters is that the lock does not
  // deny reading.
  EXPECT_NE(comm::status_of(send(comm::property(COMM_GET_PROPERTY, u"Present", kVendor, nullptr))),
            EFI_ACCESS_DENIED);
  // Neither the write in SetUp, made before ready-to-lock, nor the denied requests count as the
  // first write. The first successful set afterwards does.
  EXPECT_FALSE(g_nv.first_write);
  EXPECT_EQ(nvtest::comm_set(*p_, u"AfterLock", kVendor, 7, {1}), EFI_SUCCESS);
  EXPECT_TRUE(g_nv.first_write);
}

// Collects replies of many kinds, including failed and size-only ones, and searches each for
// values that lie in SMRAM.
TEST_F(Comm, NoReplyCarriesAnSmramAddress) {
  // Twenty variables of 1, 9, 17 and so on up to 153 bytes, alternating between non-volatile and
  // volatile, so that replies come from both stores.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(nvtest::comm_set(*p_, u"Var" + std::u16string(1, char16_t(u'A' + i)), kVendor, i % 2 ? 7 : 6,
                               Bytes(8 * i + 1, uint8_t(i))),
              EFI_SUCCESS);
  std::vector<Bytes> replies;
  std::u16string prev;
  EFI_GUID g{};
  for (int guard = 0; guard < 1000; ++guard) {
    Bytes r = send(comm::get_next_name(prev, g, 512));
    replies.push_back(r);
    if (comm::status_of(r) != EFI_SUCCESS) break;
    prev.clear();
    for (size_t i = COMM_NAME_HEADER; le16(r.data() + i) != 0; i += 2) prev.push_back(char16_t(le16(r.data() + i)));
    g = comm::guid_at(r, COMM_NAME_OFF_GUID);
    // The first read has no room and yields the size; the second asks for exactly that size and
    // brings back the data.
    replies.push_back(send(comm::get_variable(prev, g, 0)));
    Bytes sized = send(comm::get_variable(prev, g, comm::u64_at(replies.back(), COMM_VAR_OFF_DATA_SIZE)));
    replies.push_back(sized);
  }
  replies.push_back(send(comm::query(7)));
  replies.push_back(send(comm::query(6)));
  replies.push_back(send(comm::property(COMM_GET_PROPERTY, u"VarA", kVendor, nullptr)));
  replies.push_back(send(comm::lock_variable(u"VarA", kVendor)));
  // Sent last because it ends boot services, which changes what the earlier requests would see.
  replies.push_back(send(comm::command(COMM_EXIT_BOOT_SERVICES)));
  for (const Bytes &r : replies) EXPECT_TRUE(nvtest::smram_values(p_->smm(), r).empty());
  // Three replies for each of twenty variables already exceed this, so an enumeration that stops
  // early can't let the test pass on a handful of replies.
  EXPECT_GT(replies.size(), 40u);
}

// Another processor keeps changing the request while the handler works: the
// handler must stay inside the buffer (AddressSanitizer watches the exact
// allocation) and must not crash.
TEST_F(Comm, ARequestChangingUnderTheHandlerIsHandledSafely) {
  const std::vector<Bytes> bases = {
      comm::get_variable(u"Present", kVendor, 4),  comm::set_variable(u"Racy", kVendor, 7, Bytes(32, 1)),
      comm::get_next_name(u"Present", kVendor, 64), comm::lock_variable(u"Present", kVendor),
      comm::property(COMM_GET_PROPERTY, u"Present", kVendor, nullptr), comm::query(7),
  };
  // One exact allocation per request kind, alive until the mutator stops;
  // `current` names the one being handled (0: none).
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  // No spare bytes: one byte read or written past the end leaves the allocation, where
  // AddressSanitizer can notice it.
  for (const Bytes &b : bases) buffers.emplace_back(new uint8_t[SMM_COMMUNICATE_HEADER_SIZE + b.size()]);
  std::atomic<bool> stop{false};
  std::atomic<size_t> current{0};
  std::thread mutator([&] {
    std::mt19937_64 rng(12345);
    while (!stop.load(std::memory_order_relaxed)) {
      size_t k = current.load(std::memory_order_acquire);
      // Between rounds there is nothing to change, so the thread spins until a buffer is named.
      if (k == 0) continue;
      auto *msg = reinterpret_cast<volatile uint8_t *>(buffers[k - 1].get() + SMM_COMMUNICATE_HEADER_SIZE);
      // The mutator may have read the old index just before the round ended and write into that
      // buffer a little later. That is why the buffers are kept for the whole test and not made
      // anew each round.
      msg[rng() % bases[k - 1].size()] = uint8_t(rng());
    }
  });
  for (int round = 0; round < 20000; ++round) {
    size_t k = round % bases.size();
    uint8_t *msg = buffers[k].get() + SMM_COMMUNICATE_HEADER_SIZE;
    // Earlier rounds left the buffer scribbled over, so each round starts from the well-formed
    // request again.
    std::memcpy(msg, bases[k].data(), bases[k].size());
    // The index is stored plus one because 0 means idle. Release here pairs with the acquire in
    // the mutator, so it sees the buffer filled before it starts changing bytes.
    current.store(k + 1, std::memory_order_release);
    UINTN size = bases[k].size();
    EFI_STATUS st = comm_dispatch(nullptr, nullptr, msg, &size);
    current.store(0, std::memory_order_release);
    // The status field is not checked, since it depends on which bytes changed when. The handler's
    // own return value must be success in every case.
    ASSERT_EQ(st, EFI_SUCCESS) << "round " << round;
  }
  stop = true;
  // The thread uses the buffers and request sizes declared above, so it has to end before they are
  // destroyed.
  mutator.join();
  // The store is still consistent: a fresh boot over the flash serves it.
  Platform::reset(p_);
  ASSERT_EQ(p_->boot(), EFI_SUCCESS);
  // No request names "Present" for writing as built, so its value must have come through all
  // rounds and the reboot unchanged.
  EXPECT_EQ(nvtest::comm_get(*p_, u"Present", kVendor), (Bytes{1, 2, 3, 4}));
}
