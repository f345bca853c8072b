// The stack SMM code runs on when the platform boots the driver images: each
// SMM entry (an SMI, an image entry point, a lifecycle event) switches to it
// after filling it with a pattern, and the deepest word the entry changed is
// recorded. Host services that do real work of their own (the signature
// services on OpenSSL) switch back to the host stack, so what is measured is
// the images' use plus the small host thunks they call, as in firmware.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

namespace nvhost {

class SmmStack {
 public:
  explicit SmmStack(uint64_t bytes);
  ~SmmStack();
  SmmStack(const SmmStack &) = delete;
  SmmStack &operator=(const SmmStack &) = delete;

  // Runs `f` on this stack; directly when the caller already runs on it.
  template <class F>
  void run(F &&f) {
    using Fn = std::remove_reference_t<F>;
    run_raw([](void *p) { (*static_cast<Fn *>(p))(); }, &f);
  }
  void run_raw(void (*fn)(void *), void *arg);

  // Deepest use of this stack by one entry so far, in bytes.
  uint64_t deepest() const { return deepest_; }
  uint64_t size() const { return size_; }

  // Runs `f` on the host stack when called from code on an SMM stack (and
  // directly otherwise).
  template <class F>
  static void host_side(F &&f) {
    using Fn = std::remove_reference_t<F>;
    host_side_raw([](void *p) { (*static_cast<Fn *>(p))(); }, &f);
  }
  static void host_side_raw(void (*fn)(void *), void *arg);

  // Deepest use of any SMM stack in this process.
  static uint64_t deepest_in_process();
  // Keeps the larger of `deepest_in_process()` and the figure in `path`
  // there (the file is locked while it is read and written: several
  // processes record into one file).
  static void record(const std::string &path);
  static uint64_t read_record(const std::string &path);

 private:
  uint8_t *map_ = nullptr;
  uint64_t map_size_ = 0;
  uint8_t *low_ = nullptr;  // lowest usable byte (above the guard page)
  uint64_t size_ = 0;
  uint64_t deepest_ = 0;
  bool running_ = false;
  uintptr_t host_sp_ = 0;  // where host-side calls run while an entry is on this stack
};

}  // namespace nvhost
