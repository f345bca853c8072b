// Compaction in steps: the NV store's live records are copied into the spare
// flash copy a bounded amount per SetVariable call, so that the call that
// finds the store full only switches copies (docs/format.md, "Compaction in
// steps").
#pragma once
#include "efi_types.h"
#include "store.h"

// The outermost SetVariable of a call (the dispatch or the core, whichever
// comes first) brackets itself with these; the step work of the call is done
// at the end of the outermost one, never inside a nested write.
void step_call_begin();
void step_call_end();

// After a write to the NV store: the copy being built gets the variable's new
// state (its value, a deletion), so that it keeps equalling a compaction.
void step_follow(const CHAR16 *name, const EFI_GUID *guid);

// A copy is being built for `store` (it can be switched to) and it has room
// for `bytes` more of records: a write that would not fit even there never
// switches (a refused write changes no flash).
bool step_pending(const StoreDescriptor *store, UINT64 bytes);

// Switches `store` to the copy: the rest of it is programmed and, when it
// holds exactly what a one-shot compaction of the store would keep, it
// becomes the store in one state change. EFI_SUCCESS: switched (every record
// pointer into the image is stale); else nothing changed and the copy is
// dropped.
EFI_STATUS step_switch(StoreDescriptor *store);

// Drops the copy being built; the spare is erased again before the next.
void step_abandon();
