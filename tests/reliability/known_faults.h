// Faults of the store known on this branch whose mends land separately.
// A case that runs into one of them is skipped, naming the fault, instead of
// failing; once a mend is merged, delete its entry from kOpenFaults and the
// cases it guarded assert again. With the list empty every case asserts.
#pragma once
#include <array>
#include <optional>
#include <string>

namespace rel {

enum class Fault {
  TornLink = 1,             // a torn link of an old tail joins a later record
  UncompactableUpdate = 2,  // an update that fits only as an update blocks compaction
  SharedCursor = 3,         // interleaved enumerations skip variables
  DefaultsAppend = 4,       // an append bypasses the defaults image check
  QueryOverstates = 5,      // QueryVariableInfo overstates the largest variable
  PlantedMailbox = 6,       // the OS can plant the start-up mailbox
  ZeroByteAppend = 7,       // a zero-byte append gets round policy and properties
  FailOpenStartup = 8,      // start-up carries on when a layer fails to register
  FullStoreDrops = 9,       // a full store drops the boot options to fit a write
  IgnoredStatus = 10,       // flash failures reported as success or ignored
  SingleCopyLoss = 11,      // one copy: an interrupted rewrite loses the store
  HeaderBitLoss = 12,       // one bit of the active copy's header loses the store
  UncheckedRecords = 13,    // records written without a checksum: one bit serves a wrong value
};

// Open faults: none. Every mend has landed, so every case asserts (the
// bit-flip sweep skips the classes an open fault covers).
inline constexpr std::array<Fault, 0> kOpenFaults{};

inline bool fault_open(Fault f) {
  for (Fault o : kOpenFaults)
    if (o == f) return true;
  return false;
}

// The open fault whose mark a violation report carries, if any. A torn link
// shows as a broken chain that a further write did not repair; the
// single-copy loss as a boot that rewrites the one copy in place after an
// interrupted append (its unchanged HwErrRecSupport write compacts), or as
// variables lost after a cut that left the copy marked for its rewrite with
// its records intact.
inline std::optional<Fault> open_fault_marked(const std::string &violation) {
  if (fault_open(Fault::SingleCopyLoss) &&
      (violation.find("rewrites the single copy in place") != std::string::npos ||
       violation.find("in a rewrite of the single copy by the recovery boot") != std::string::npos ||
       violation.find("(one copy, before its rewrite erased)") != std::string::npos))
    return Fault::SingleCopyLoss;
  if (fault_open(Fault::TornLink) && violation.find("and a further write") != std::string::npos &&
      violation.find("chain broken: next leads to") != std::string::npos)
    return Fault::TornLink;
  return std::nullopt;
}

// Likewise for the I/O error cases (`read_back`: a pair of failures one of
// which is a read). With one copy, variables lost after a failure (a refused
// erase after the copy was marked) are the single-copy loss; a failed
// DisableWrite answered as success, an SMM image left unlike either flash
// copy, and whatever a failed read-back leads to are ignored flash statuses.
inline std::optional<Fault> open_io_fault_marked(bool one_copy, bool read_back, const std::string &violation) {
  if (one_copy && fault_open(Fault::SingleCopyLoss) && violation.find(" is missing ") != std::string::npos)
    return Fault::SingleCopyLoss;
  // A pair with a failed read-back (unchecked after a failed program or
  // erase, and the reload's status ignored) leaves an image that serves
  // values on neither copy, or lacks some.
  if (fault_open(Fault::IgnoredStatus) && (violation.find("a failed DisableWrite answered") != std::string::npos ||
                                           read_back ||
                                           violation.find("the SMM image equals no flash copy") != std::string::npos))
    return Fault::IgnoredStatus;
  return std::nullopt;
}

inline const char *fault_text(Fault f) {
  switch (f) {
    case Fault::TornLink: return "fault 1, a torn link joins another variable's record";
    case Fault::UncompactableUpdate: return "fault 2, an update that can never be compacted";
    case Fault::SharedCursor: return "fault 3, interleaved enumerations skip variables";
    case Fault::DefaultsAppend: return "fault 4, an append bypasses the defaults image check";
    case Fault::QueryOverstates: return "fault 5, QueryVariableInfo overstates MaximumVariableSize";
    case Fault::PlantedMailbox: return "fault 6, the OS can plant the start-up mailbox";
    case Fault::ZeroByteAppend: return "fault 7, a zero-byte append gets round policy and property rules";
    case Fault::FailOpenStartup: return "fault 8, fail-open start-up";
    case Fault::FullStoreDrops: return "fault 9, filling the store drops the boot options";
    case Fault::IgnoredStatus: return "fault 10, flash failures reported as success or ignored";
    case Fault::SingleCopyLoss: return "fault 11, one copy loses the store after an interrupted rewrite";
    case Fault::HeaderBitLoss: return "fault 12, one bit of the copy header loses the store";
    case Fault::UncheckedRecords: return "fault 13, records written without a checksum";
  }
  return "unknown fault";
}

}  // namespace rel
