#include "session.h"

namespace nvtool {

std::unique_ptr<Session> Session::boot(const BootOptions &) {
  throw BootFailed("the simulated platform is not part of this build yet", EFI_UNSUPPORTED);
}

}  // namespace nvtool
