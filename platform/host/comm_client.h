// The non-SMM side of the communication buffer: request encoders for the
// nine commands and a buffer outside SMRAM that carries one request behind
// the 24-byte communicate header.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/smm_core.h"
#include "nv_protocols.h"

namespace nvhost::comm {

using Bytes = std::vector<uint8_t>;

// Name bytes as a request carries them: UCS-2 with the final NUL.
Bytes name_bytes(const std::u16string &name);

Bytes get_variable(const std::u16string &name, const EFI_GUID &guid, uint64_t data_size);
Bytes set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data);
// `previous` is the name the enumeration continues from ("" to start);
// `name_area` the bytes offered for the next name (at least its size).
Bytes get_next_name(const std::u16string &previous, const EFI_GUID &guid, uint64_t name_area);
Bytes query(uint32_t attributes);
Bytes lock_variable(const std::u16string &name, const EFI_GUID &guid);
Bytes command(uint64_t code);  // the 8-byte requests
Bytes property(uint64_t code, const std::u16string &name, const EFI_GUID &guid, const uint8_t property[24]);

uint64_t status_of(const Bytes &request);
uint64_t u64_at(const Bytes &b, size_t off);
uint32_t u32_at(const Bytes &b, size_t off);
EFI_GUID guid_at(const Bytes &b, size_t off);

// A communicate buffer in ordinary (non-SMRAM) memory: the header, then the
// message `skew` bytes past an 8-byte boundary.
class Buffer {
 public:
  explicit Buffer(const Bytes &message, size_t skew = 0);
  uint8_t *header() { return base_ + pad_; }
  uint8_t *message() { return header() + SMM_COMMUNICATE_HEADER_SIZE; }
  size_t message_size() const { return size_; }
  Bytes message_bytes() const;
  // The whole allocation, header and message.
  const uint8_t *raw() const { return storage_.data() ? reinterpret_cast<const uint8_t *>(storage_.data()) : nullptr; }
  size_t raw_size() const { return storage_.size() * 8; }
  Bytes raw_bytes() const;
  // Through the core's communicate entry, as the boot-time driver does.
  EFI_STATUS send(SmmCore &core);

 private:
  std::vector<uint64_t> storage_;
  uint8_t *base_ = nullptr;
  size_t pad_ = 0;
  size_t size_ = 0;
};

// Sends `request` and copies the reply back into it.
EFI_STATUS exchange(SmmCore &core, Bytes &request);

}  // namespace nvhost::comm
