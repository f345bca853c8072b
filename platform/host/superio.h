// Super I/O chip model behind the SMM CPU I/O port services: configuration
// mode, logical devices and their registers at index/data ports 0x2E/0x2F, and
// the delay port 0xED. Every port access is recorded, so tests can assert the
// exact sequences the driver performs.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "pi_smm.h"

namespace nvhost {

struct PortAccess {
  bool write;
  uint16_t port;
  uint8_t value;  // the value written, or the value the read returned
  bool operator==(const PortAccess &) const = default;
};

class SuperIo {
 public:
  static constexpr uint16_t INDEX_PORT = 0x2E;
  static constexpr uint16_t DATA_PORT = 0x2F;
  static constexpr uint16_t DELAY_PORT = 0xED;
  // The real-time clock's CMOS RAM, index/data ports 0x70/0x71 (bit 7 of the
  // index is the NMI mask).
  static constexpr uint16_t CMOS_INDEX_PORT = 0x70;
  static constexpr uint16_t CMOS_DATA_PORT = 0x71;
  static constexpr uint8_t REG_LDN = 0x07;
  static constexpr uint8_t ENTER_KEY = 0x87;
  static constexpr uint8_t EXIT_KEY = 0xAA;
  // Watchdog logical device and its registers.
  static constexpr uint8_t LDN_WDT = 0x08;
  static constexpr uint8_t WDT_ACTIVATE = 0x30;  // bit 0x01
  static constexpr uint8_t WDT_COUNTER = 0xF6;
  static constexpr uint8_t WDT_STATUS = 0xF7;    // bit 0x10: timed out

  SuperIo();
  ~SuperIo();
  SuperIo(const SuperIo &) = delete;
  SuperIo &operator=(const SuperIo &) = delete;

  // Port access as the CPU sees it.
  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);

  // Direct register access for test set-up and inspection (not recorded).
  uint8_t reg(uint8_t ldn, uint8_t index) const;
  void set_reg(uint8_t ldn, uint8_t index, uint8_t value);

  uint8_t cmos(uint8_t index) const { return cmos_[index & 0x7F]; }
  void set_cmos(uint8_t index, uint8_t value) { cmos_[index & 0x7F] = value; }

  bool config_mode() const { return config_mode_; }
  void set_config_mode(bool on);
  // Counting down: activated and a non-zero counter.
  bool watchdog_running() const;

  const std::vector<PortAccess> &log() const { return log_; }
  void clear_log() { log_.clear(); }

  // Routes the SMM system table's I/O port services to this chip; a port
  // other than the chip's reads 0xFF and ignores writes. detach puts the
  // services back as they were.
  void attach(EFI_SMM_SYSTEM_TABLE2 *smst);
  void detach(EFI_SMM_SYSTEM_TABLE2 *smst);

 private:
  bool config_mode_ = false;
  bool key_pending_ = false;  // one enter key seen
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::array<std::array<uint8_t, 0xD0>, 256> device_{};  // registers 0x30-0xFF per logical device
  uint8_t cmos_index_ = 0;
  std::array<uint8_t, 128> cmos_{};
  std::vector<PortAccess> log_;
  EFI_SMM_CPU_IO_ACCESS2 saved_io_{};
};

}  // namespace nvhost
