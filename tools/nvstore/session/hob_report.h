// What the variable HOB import at start-up did not bring in. The driver keeps
// no record of its refusals, so a boot with the same options on a private copy
// of the image looks up each variable of the HOB, and one that is missing or
// different is written again there, from outside SMM as the import writes, to
// learn the status SetVariable gives it (EFI_OUT_OF_RESOURCES for one that
// does not fit beside the stored variables).
#pragma once
#include <string>
#include <vector>

#include "session/session.h"
#include "session/varhob.h"

namespace nvtool {

struct HobRefusal {
  HobVariable var;
  EFI_STATUS status;
};

// Boots on a private copy: call it while no other session is alive, since the
// simulated platform exists once per process.
std::vector<HobRefusal> hob_refusals(const BootOptions &opt, const VariableHob &h);
// "nvstore: --variable-hob FILE: N of M variables not imported:" and a line for each.
std::string hob_refusals_text(const std::string &path, size_t total, const std::vector<HobRefusal> &r);

}  // namespace nvtool
