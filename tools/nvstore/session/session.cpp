#include <set>
#include <utility>

#include "convert/conventions.h"
#include "session/session.h"

namespace nvtool {

EFI_STATUS Session::for_each_name(const std::function<bool(const std::u16string &, const EFI_GUID &)> &each) {
  std::u16string name;
  EFI_GUID guid{};
  std::set<std::pair<std::u16string, std::string>> seen;
  auto damaged = [&](const std::string &what) {
    return UsageError("the image's variable list is damaged: GetNextVariableName handed back " + what + " after " +
                      std::to_string(seen.size()) + (seen.size() == 1 ? " name" : " names") +
                      ", so the list would never end (nvstore check and dump show the store)");
  };
  for (;;) {
    EFI_STATUS st = next_name(name, guid);
    if (st == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(st)) return st;
    if (name.empty()) throw damaged("an empty name (GUID " + guid_str(guid) + ")");
    if (!seen.insert({name, guid_str(guid)}).second)
      throw damaged(ucs2_to_utf8(name) + "-" + guid_str(guid) + " a second time");
    if (!each(name, guid)) return EFI_SUCCESS;
  }
}

}  // namespace nvtool
