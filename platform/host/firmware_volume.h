// Simulated firmware volume: one EFI_FIRMWARE_VOLUME2_PROTOCOL instance that
// holds FFS files as lists of typed sections and answers ReadSection from
// them. Every other entry of the table answers EFI_UNSUPPORTED.
#pragma once
#include <cstdint>
#include <vector>

#include "host/boot_services.h"
#include "pi_fv.h"

namespace nvhost {

class FirmwareVolume {
 public:
  FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // Adds a section to the file `name` (the file is created on first use).
  void add_section(const EFI_GUID &name, EFI_SECTION_TYPE type, std::vector<uint8_t> data);
  void clear() { files_.clear(); }

  EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol() { return &instance_.proto; }
  // Installs the protocol on a new handle of `bs`; returns the handle.
  EFI_HANDLE install(BootServices &bs);

  // Makes the next `count` ReadSection calls fail with `status`.
  void fail_next_reads(unsigned count, EFI_STATUS status) {
    fail_reads_ = count;
    fail_status_ = status;
  }
  unsigned read_calls() const { return read_calls_; }

 private:
  struct Section {
    EFI_SECTION_TYPE type;
    std::vector<uint8_t> data;
  };
  struct File {
    EFI_GUID name;
    std::vector<Section> sections;
  };

  EFI_STATUS read_section(const EFI_GUID &name, EFI_SECTION_TYPE type, UINTN instance, VOID **buffer,
                          UINTN *size);

  // The protocol table first, so that the protocol pointer leads back to us.
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL proto;
    FirmwareVolume *self;
  };
  Instance instance_{};
  std::vector<File> files_;
  unsigned fail_reads_ = 0;
  EFI_STATUS fail_status_ = EFI_SUCCESS;
  unsigned read_calls_ = 0;

  friend struct FirmwareVolumeThunks;
};

}  // namespace nvhost
