// The SMM stack: an entry runs on it and its deepest use is measured; a host
// call from it runs on the host stack; an entry from there comes back onto the
// SMM stack below the frames still in use.
#include <gtest/gtest.h>

#include <cstring>

#include "host/smm_stack.h"

using nvhost::SmmStack;

namespace {

uintptr_t here() {
  volatile char c = 0;
  return reinterpret_cast<uintptr_t>(&c);
}

// Touches `n` bytes of stack below its caller.
__attribute__((noinline)) void use_stack(size_t n) {
  volatile char buf[8192];
  for (size_t i = 0; i < n && i < sizeof buf; ++i) buf[sizeof buf - 1 - i] = char(i);  // from the top down
}

TEST(SmmStack, EntriesRunOnItAndTheDeepestUseIsKept) {
  SmmStack s(64 * 1024);
  uintptr_t at = 0;
  s.run([&] { at = here(); });
  uintptr_t host = here();
  // The entry ran far from the host stack, in the top page of the SMM stack.
  EXPECT_GT(host > at ? host - at : at - host, uint64_t(1) << 20);
  uint64_t small = s.deepest();
  EXPECT_GT(small, 0u);
  EXPECT_LT(small, 1024u);

  s.run([&] { use_stack(6000); });
  EXPECT_GE(s.deepest(), 6000u);
  // The rest of the frame (the whole array, the sanitizers' frame records) at most.
  EXPECT_LT(s.deepest(), 8192u + 1024u);
  uint64_t deep = s.deepest();
  // A shallower entry later keeps the deepest figure; the process figure is at least it.
  s.run([&] { use_stack(100); });
  EXPECT_EQ(s.deepest(), deep);
  EXPECT_GE(SmmStack::deepest_in_process(), deep);
}

TEST(SmmStack, HostCallsLeaveItAndEntriesFromThereComeBackBelow) {
  SmmStack s(64 * 1024);
  uintptr_t smm = 0, host = 0, again = 0, host_outside = here();
  s.run([&] {
    smm = here();
    SmmStack::host_side([&] {
      host = here();
      use_stack(8000);  // not counted: host frames
      s.run([&] { again = here(); });
    });
  });
  EXPECT_LT(host > host_outside ? host - host_outside : host_outside - host, 64u * 1024);
  EXPECT_LT(again, smm);
  EXPECT_LT(smm - again, 4096u);
  EXPECT_LT(s.deepest(), 4096u);
  // Outside any entry a host call runs where it is.
  uintptr_t direct = 0;
  SmmStack::host_side([&] { direct = here(); });
  EXPECT_LT(host_outside - direct, 1024u);
}

TEST(SmmStack, TheRecordKeepsTheLargestFigure) {
  std::string path = std::string(NV_BINARY_DIR) + "/smm_stack_test.record";
  std::remove(path.c_str());
  EXPECT_EQ(SmmStack::read_record(path), 0u);
  SmmStack s(16 * 1024);
  s.run([&] { use_stack(3000); });
  SmmStack::record(path);
  EXPECT_EQ(SmmStack::read_record(path), SmmStack::deepest_in_process());
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs("999999\n", f);
  std::fclose(f);
  SmmStack::record(path);
  EXPECT_EQ(SmmStack::read_record(path), 999999u);
  std::remove(path.c_str());
}

}  // namespace
