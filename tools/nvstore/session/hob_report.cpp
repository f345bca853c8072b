#include "session/hob_report.h"

#include "convert/conventions.h"

namespace nvtool {

std::vector<HobRefusal> hob_refusals(const BootOptions &opt, const VariableHob &h) {
  BootOptions scratch = opt;
  scratch.read_only = true;
  // The import writes from outside SMM, which never has other variables
  // dropped to make room: so does the write that learns its status. Through
  // the SMM variable protocol a variable refused for room would be taken.
  scratch.via_smm = false;
  std::unique_ptr<Session> s = Session::boot(scratch);
  std::vector<HobRefusal> out;
  std::vector<HobVariable> missing;
  for (const HobVariable &v : variable_hob_records(h)) {
    if (!v.name_terminated || v.name.empty()) {
      out.push_back({v, EFI_INVALID_PARAMETER});
      continue;
    }
    uint32_t attrs = 0;
    std::vector<uint8_t> data;
    EFI_STATUS st = s->get(v.name, v.guid, &attrs, &data);
    if (EFI_ERROR(st) || data != v.data || attrs != v.attributes) missing.push_back(v);
  }
  for (const HobVariable &v : missing) out.push_back({v, s->set(v.name, v.guid, v.attributes, v.data)});
  return out;
}

std::string hob_refusals_text(const std::string &path, size_t total, const std::vector<HobRefusal> &r) {
  std::string o = "nvstore: --variable-hob " + path + ": " + std::to_string(r.size()) + " of " +
                  std::to_string(total) + " variables not imported:\n";
  for (const HobRefusal &x : r)
    o += "  " + ucs2_to_utf8(x.var.name) + "-" + guid_str(x.var.guid) + "  " + attrs_str(x.var.attributes) + "  " +
         std::to_string(x.var.data.size()) + " bytes  " + status_name(x.status) +
         // Taken, but not kept under its own name: a one-byte SecureBootEnable
         // is written into SecureBootSetup, say.
         (x.status == EFI_SUCCESS ? " (taken, but reads back otherwise)" : "") + "\n";
  return o;
}

}  // namespace nvtool
