/*
 * Models a chip whose registers are reached by index through byte-wide ports. The table's I/O
 * services carry no object argument, so they find the chip through one process-wide pointer, set
 * by attach and cleared by detach or the destructor. Each access goes on to in or out, which log
 * it and move the shared state: pending key, configuration mode, index and selected device. A
 * driver sends the enter key twice, selects a device through REG_LDN, then an index, before data
 * reaches that device's register.
 */
#include "host/superio.h"

namespace nvhost {
namespace {

SuperIo *g_attached = nullptr;

EFI_STATUS EFIAPI io_read(const VOID *, UINT32 width, UINT64 address, UINTN count, VOID *buffer) {
  // Width 0 is the single-byte width. A count above one repeats the access at the same port, and
  // each repeat is logged.
  if (width != 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  auto *out = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < count; i++) out[i] = g_attached ? g_attached->in(uint16_t(address)) : 0xFF;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI io_write(const VOID *, UINT32 width, UINT64 address, UINTN count, VOID *buffer) {
  if (width != 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  auto *in = static_cast<const uint8_t *>(buffer);
  for (UINTN i = 0; i < count; i++) {
    if (g_attached) g_attached->out(uint16_t(address), in[i]);
  }
  return EFI_SUCCESS;
}

}  // namespace

SuperIo::SuperIo() {
  // Power-on values that make the watchdog idle.
  for (auto &dev : device_) dev.fill(0);
}

SuperIo::~SuperIo() {
  if (g_attached == this) g_attached = nullptr;
}

uint8_t SuperIo::in(uint16_t port) {
  uint8_t v = 0xFF;
  if (port == CMOS_DATA_PORT) {
    v = cmos(cmos_index_);
  } else if (port == DATA_PORT && config_mode_) {
    v = (index_ == REG_LDN) ? ldn_ : reg(ldn_, index_);
  }
  log_.push_back({false, port, v});
  return v;
}

void SuperIo::out(uint16_t port, uint8_t value) {
  log_.push_back({true, port, value});
  if (port == CMOS_INDEX_PORT) {
    cmos_index_ = value & 0x7F;
    return;
  }
  if (port == CMOS_DATA_PORT) {
    set_cmos(cmos_index_, value);
    return;
  }
  if (port == INDEX_PORT) {
    if (!config_mode_) {
      // Two enter keys in a row open configuration mode.
      if (value == ENTER_KEY && key_pending_) {
        config_mode_ = true;
        key_pending_ = false;
      } else {
        // Another byte between the keys starts the count again: 0x87, 0x00, 0x87 leaves the mode
        // closed.
        key_pending_ = value == ENTER_KEY;
      }
      return;
    }
    if (value == EXIT_KEY) {
      config_mode_ = false;
      return;
    }
    index_ = value;
    return;
  }
  if (port == DATA_PORT && config_mode_) {
    if (index_ == REG_LDN) {
      ldn_ = value;
    } else {
      set_reg(ldn_, index_, value);
    }
  }
  // The delay port and any other port: no effect.
}

uint8_t SuperIo::reg(uint8_t ldn, uint8_t index) const {
  if (index == REG_LDN) return ldn_;
  if (index < 0x30) return global_[index];
  // Storage starts at register 0x30, so WDT_COUNTER, 0xF6, sits in slot 0xC6 of its device.
  return device_[ldn][index - 0x30];
}

void SuperIo::set_reg(uint8_t ldn, uint8_t index, uint8_t value) {
  if (index == REG_LDN) {
    ldn_ = value;
  } else if (index < 0x30) {
    global_[index] = value;
  } else {
    device_[ldn][index - 0x30] = value;
  }
}

void SuperIo::set_config_mode(bool on) {
  config_mode_ = on;
  key_pending_ = false;
}

bool SuperIo::watchdog_running() const {
  return (reg(LDN_WDT, WDT_ACTIVATE) & 0x01) && reg(LDN_WDT, WDT_COUNTER) != 0;
}

void SuperIo::attach(EFI_SMM_SYSTEM_TABLE2 *smst) {
  // Attaching again must not save io_read itself, or detach would restore the chip's own
  // functions.
  if (smst->SmmIo.Io.Read != io_read) saved_io_ = smst->SmmIo.Io;
  g_attached = this;
  smst->SmmIo.Io.Read = io_read;
  smst->SmmIo.Io.Write = io_write;
}

void SuperIo::detach(EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (g_attached == this) g_attached = nullptr;
  smst->SmmIo.Io = saved_io_;
}

}  // namespace nvhost
