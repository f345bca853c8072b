// GUIDs written as text, as JSON descriptions and command lines give them.
#pragma once
#include <optional>
#include <string>

#include "efi_types.h"

namespace nvhost {

// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in either case, optionally in braces;
// nullopt for anything else.
std::optional<EFI_GUID> guid_from_text(const std::string &text);

}  // namespace nvhost
