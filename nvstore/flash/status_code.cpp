#include "flash/flash.h"

#include "nv_state.h"
#include "pi_smm.h"

namespace {

// The protocol is looked up the first time something is reported; a failed
// lookup is retried on the next report, since the provider may load later.
EFI_SMM_STATUS_CODE_PROTOCOL *status_code_protocol() {
  if (g_nv.status_code == nullptr && g_nv.smst != nullptr && g_nv.smst->SmmLocateProtocol != nullptr) {
    VOID *iface = nullptr;
    EFI_STATUS st = g_nv.smst->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &iface);
    if (!EFI_ERROR(st)) g_nv.status_code = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(iface);
  }
  return g_nv.status_code;
}

}  // namespace

void status_code_report_always(UINT32 type, UINT32 value) {
  EFI_SMM_STATUS_CODE_PROTOCOL *sc = status_code_protocol();
  if (sc != nullptr && sc->ReportStatusCode != nullptr) sc->ReportStatusCode(sc, type, value, 0, nullptr, nullptr);
}

void status_code_report(UINT32 type, UINT32 value) {
  if (g_nv.runtime) return;
  status_code_report_always(type, value);
}
