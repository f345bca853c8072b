// The boot-time (non-SMM) variable driver as the SMM driver expects it:
//  - before the SMM driver starts it serves variables from its own images and
//    answers "NvramMailBox" (kept in its volatile image) with the hand-off
//    record;
//  - it owns the boot-time NV and volatile images, described by two 72-byte
//    store descriptors whose addresses sit at offsets 736 and 744 of its
//    store context;
//  - it provides the completion function and the two mirror flag bytes;
//  - afterwards it serves reads from its images while boot services run and
//    the stop flag is clear, and forwards everything else through the
//    communication buffer;
//  - at the exit of boot services it sends COMM_EXIT_BOOT_SERVICES and sets
//    the stop flag, and from then on forwards every call.
// Its runtime-services entries act on the instance constructed last.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/comm_client.h"
#include "host/smm_core.h"
#include "store.h"
#include "uefi_tables.h"

namespace nvhost {

class BootVariableDriver {
 public:
  static constexpr size_t kContextSize = 1024;

  struct Options {
    uint64_t nv_size = 0;
    uint32_t nv_header_size = 0;
    uint64_t volatile_size = VOLATILE_STORE_SIZE;
    std::vector<uint8_t> nv_image;        // initial contents, padded with 0xFF
    std::vector<uint8_t> volatile_image;  // initial contents, padded with 0xFF
    bool rewrite_flag = false;
    EFI_STATUS completion_status = EFI_SUCCESS;
    bool mailbox = true;  // set "NvramMailBox"
    // The store-list flags of the boot. With "MfgDefaults" or "StdDefaults"
    // layered ahead of the NV store, a value in its NV image is not the one a
    // lookup finds, so reads are forwarded instead of served from the image.
    uint32_t list_flags = 0;
  };

  BootVariableDriver(SmmCore &smm, const Options &opt);
  ~BootVariableDriver();
  BootVariableDriver(const BootVariableDriver &) = delete;
  BootVariableDriver &operator=(const BootVariableDriver &) = delete;

  // Fills the variable entries of a runtime-services table.
  void install(EFI_RUNTIME_SERVICES *rt);

  uint8_t *context() { return context_.get(); }
  uint8_t *mirror_flags() { return flags_; }
  std::vector<uint8_t> nv_image() const;
  std::vector<uint8_t> volatile_image() const;
  StoreDescriptor &nv_descriptor() { return *nv_desc_; }
  StoreDescriptor &volatile_descriptor() { return *vol_desc_; }
  bool completed() const { return completed_; }
  bool forwarding_all() const { return forward_all_; }
  uint64_t image_reads() const { return image_reads_; }
  uint64_t forwarded() const { return forwarded_; }

  // End of boot services.
  void exit_boot_services();
  void set_stop_flag() { flags_[0] = 1; }

  // The variable services as the non-SMM side offers them.
  EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data);
  EFI_STATUS get_next_variable_name(UINTN *size, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data);
  EFI_STATUS query_variable_info(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining, UINT64 *max_variable);

  static BootVariableDriver *current();

 private:
  static EFI_STATUS EFIAPI Completion();
  static EFI_STATUS EFIAPI GetVariableThunk(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                            VOID *data);
  static EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *size, CHAR16 *name, EFI_GUID *guid);
  static EFI_STATUS EFIAPI SetVariableThunk(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data);
  static EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining,
                                                  UINT64 *max_variable);

  void rescan();
  bool mirrored() const;
  EFI_STATUS read_image(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data);
  EFI_STATUS write_image(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data);
  EFI_STATUS forward(comm::Bytes &request);

  SmmCore &smm_;
  Options opt_;
  std::unique_ptr<uint8_t[]> context_;
  std::unique_ptr<uint8_t[]> nv_;
  std::unique_ptr<uint8_t[]> vol_;
  std::unique_ptr<StoreDescriptor> nv_desc_;
  std::unique_ptr<StoreDescriptor> vol_desc_;
  uint8_t flags_[2] = {0, 0};
  uint8_t mailbox_[32] = {};
  bool completed_ = false;
  bool forward_all_ = false;
  uint64_t image_reads_ = 0;
  uint64_t forwarded_ = 0;
  BootVariableDriver *previous_ = nullptr;
};

}  // namespace nvhost
