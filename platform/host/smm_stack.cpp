#include "host/smm_stack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Calls fn(arg) with the stack pointer at `top` (16-byte aligned) and returns
// on the caller's stack.
extern "C" void nvhost_call_on_stack(uintptr_t top, void (*fn)(void *), void *arg);
asm(R"(
  .text
  .globl nvhost_call_on_stack
  .type nvhost_call_on_stack, @function
nvhost_call_on_stack:
  push %rbp
  mov %rsp, %rbp
  mov %rdi, %rsp
  mov %rdx, %rdi
  call *%rsi
  mov %rbp, %rsp
  pop %rbp
  ret
  .size nvhost_call_on_stack, . - nvhost_call_on_stack
)");

namespace nvhost {

namespace {

constexpr uint64_t kPattern = 0x5AA5C33C5AA5C33Cull;
constexpr uint64_t kGuard = 4096;
// Room left for the frame that switches: below it the host stack is free
// while an entry runs on the SMM stack.
constexpr uintptr_t kHostMargin = 4096, kSmmMargin = 512;

thread_local SmmStack *t_active = nullptr;
thread_local uintptr_t t_smm_resume = 0;  // where SMM code resumes from a host-side call
uint64_t g_deepest = 0;

uintptr_t stack_pointer() {
  uintptr_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
}

uintptr_t align16(uintptr_t p) { return p & ~uintptr_t(15); }

}  // namespace

SmmStack::SmmStack(uint64_t bytes) {
  size_ = (bytes + 4095) & ~uint64_t(4095);
  map_size_ = size_ + kGuard;
  void *m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("smm: cannot map the SMM stack");
  map_ = static_cast<uint8_t *>(m);
  mprotect(map_, kGuard, PROT_NONE);  // an overflow faults instead of corrupting
  low_ = map_ + kGuard;
}

SmmStack::~SmmStack() {
  if (t_active == this) t_active = nullptr;
  munmap(map_, map_size_);
}

void SmmStack::run_raw(void (*fn)(void *), void *arg) {
  uintptr_t sp = stack_pointer();
  uintptr_t lo = reinterpret_cast<uintptr_t>(low_), hi = lo + size_;
  if (sp > lo && sp <= hi) {
    fn(arg);
    return;
  }
  if (running_ && t_active == this) {
    // Back into SMM from a host-side call: below the frames still in use.
    nvhost_call_on_stack(align16(t_smm_resume - kSmmMargin), fn, arg);
    return;
  }
  for (uint64_t off = 0; off < size_; off += 8) std::memcpy(low_ + off, &kPattern, 8);
  SmmStack *previous = t_active;
  uintptr_t previous_host = host_sp_;
  t_active = this;
  running_ = true;
  host_sp_ = align16(sp - kHostMargin);
  nvhost_call_on_stack(hi, fn, arg);
  running_ = false;
  host_sp_ = previous_host;
  t_active = previous;
  uint64_t off = 0;
  while (off < size_) {
    uint64_t w;
    std::memcpy(&w, low_ + off, 8);
    if (w != kPattern) break;
    off += 8;
  }
  uint64_t used = size_ - off;
  if (used > deepest_) deepest_ = used;
  if (used > g_deepest) g_deepest = used;
}

void SmmStack::host_side_raw(void (*fn)(void *), void *arg) {
  SmmStack *s = t_active;
  uintptr_t sp = stack_pointer();
  if (s == nullptr || !s->running_) {
    fn(arg);
    return;
  }
  uintptr_t lo = reinterpret_cast<uintptr_t>(s->low_);
  if (sp <= lo || sp > lo + s->size_) {
    fn(arg);
    return;
  }
  uintptr_t previous = t_smm_resume;
  t_smm_resume = sp;
  nvhost_call_on_stack(s->host_sp_, fn, arg);
  t_smm_resume = previous;
}

uint64_t SmmStack::deepest_in_process() { return g_deepest; }

uint64_t SmmStack::read_record(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  unsigned long long v = 0;
  if (std::fscanf(f, "%llu", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

void SmmStack::record(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  unsigned long long old = n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
  if (g_deepest > old) {
    int len = std::snprintf(buf, sizeof buf, "%llu\n", static_cast<unsigned long long>(g_deepest));
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, buf, size_t(len), 0);
  }
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace nvhost
