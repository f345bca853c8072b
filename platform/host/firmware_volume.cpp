/*
 * Serves firmware volume sections from memory through a C-style protocol table. Sections are added
 * first, then install publishes the table on a handle. A ReadSection call enters a static thunk,
 * which gets from the protocol pointer to the C++ object and hands over to read_section. That
 * method looks up the file by GUID, picks the section by type and instance, and copies it to pool
 * memory or to the caller's buffer. A pool copy also needs a current BootServices object.
 */
#include "host/firmware_volume.h"

#include <algorithm>
#include <cstring>

namespace nvhost {

struct FirmwareVolumeThunks {
  static FirmwareVolume *self(const EFI_FIRMWARE_VOLUME2_PROTOCOL *p) {
    // The cast works because proto is the first member of Instance, so both share one address. It
    // also means the pointer must be the one from protocol(): a copied table has no self behind
    // it.
    return reinterpret_cast<const FirmwareVolume::Instance *>(p)->self;
  }
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **, UINTN *,
                                    EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus) {
    // Calls rejected here never reach read_section, so they are not counted in read_calls_ and do
    // not use up an injected failure.
    if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
        AuthenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    *AuthenticationStatus = 0;
    return self(This)->read_section(*NameGuid, SectionType, SectionInstance, Buffer, BufferSize);
  }
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *, EFI_GUID *,
                                       EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
    return EFI_UNSUPPORTED;
  }
};

FirmwareVolume::FirmwareVolume() {
  EFI_FIRMWARE_VOLUME2_PROTOCOL &p = instance_.proto;
  // The table points back at this very object, so the object must stay at its address.
  instance_.self = this;
  p.GetVolumeAttributes = &FirmwareVolumeThunks::GetVolumeAttributes;
  p.SetVolumeAttributes = &FirmwareVolumeThunks::SetVolumeAttributes;
  p.ReadFile = &FirmwareVolumeThunks::ReadFile;
  p.ReadSection = &FirmwareVolumeThunks::ReadSection;
  p.WriteFile = &FirmwareVolumeThunks::WriteFile;
  p.GetNextFile = &FirmwareVolumeThunks::GetNextFile;
  p.KeySize = 0;
  p.ParentHandle = nullptr;
  p.GetInfo = &FirmwareVolumeThunks::GetInfo;
  p.SetInfo = &FirmwareVolumeThunks::SetInfo;
}

void FirmwareVolume::add_section(const EFI_GUID &name, EFI_SECTION_TYPE type, std::vector<uint8_t> data) {
  for (File &f : files_) {
    // Keeping one entry per GUID matters: read_section stops at the first matching file and would
    // miss sections held in a second one.
    if (guid_equal(f.name, name)) {
      f.sections.push_back({type, std::move(data)});
      return;
    }
  }
  files_.push_back({name, {{type, std::move(data)}}});
}

EFI_HANDLE FirmwareVolume::install(BootServices &bs) {
  EFI_HANDLE h = nullptr;
  // The handle database gets a pointer into this object, so the volume must outlive any use of the
  // protocol.
  bs.install_protocol(&h, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &instance_.proto);
  return h;
}

EFI_STATUS FirmwareVolume::read_section(const EFI_GUID &name, EFI_SECTION_TYPE type, UINTN instance,
                                        VOID **buffer, UINTN *size) {
  // Counted before anything can fail, so injected failures and lookups that find nothing are
  // included.
  ++read_calls_;
  if (fail_reads_ > 0) {
    --fail_reads_;
    // An injected failure returns before the lookup and leaves *buffer and *size as they were.
    return fail_status_;
  }
  auto file = std::find_if(files_.begin(), files_.end(), [&](const File &f) { return guid_equal(f.name, name); });
  if (file == files_.end()) return EFI_NOT_FOUND;
  const Section *found = nullptr;
  UINTN seen = 0;
  for (const Section &s : file->sections) {
    if (s.type != type) continue;
    // The instance counts from 0 among sections of the wanted type. With types A, B, A and
    // instance 1, the third section is returned.
    if (seen++ == instance) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return EFI_NOT_FOUND;
  const UINTN len = found->data.size();
  // A null *buffer asks for an allocation that the caller then owns. The incoming *size is ignored
  // in this case.
  if (*buffer == nullptr) {
    BootServices *bs = BootServices::current();
    if (bs == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS s = bs->allocate_pool(len, buffer);
    if (EFI_ERROR(s)) return s;
    std::memcpy(*buffer, found->data.data(), len);
    *size = len;
    return EFI_SUCCESS;
  }
  // A caller buffer: filled as far as it goes; the size reports the section size.
  const UINTN n = std::min<UINTN>(*size, len);
  std::memcpy(*buffer, found->data.data(), n);
  // Must be worked out before *size is overwritten. A 16-byte buffer for a 40-byte section
  // receives 16 bytes, a size of 40 and the warning, which EFI_ERROR does not treat as an error.
  const bool truncated = *size < len;
  *size = len;
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace nvhost
