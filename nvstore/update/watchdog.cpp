#include "update/watchdog.h"

#include "board/board.h"

namespace {
constexpr UINT16 SIO_INDEX = 0x2E;
constexpr UINT16 SIO_DATA = 0x2F;
constexpr UINT16 DELAY_PORT = 0xED;
constexpr UINT8 SIO_REG_LDN = 0x07;
constexpr UINT8 SIO_ENTER_KEY = 0x87;  // written twice
constexpr UINT8 SIO_EXIT_KEY = 0xAA;

// Logical devices and registers of the board's chip.
constexpr UINT8 LDN_GPIO = 0x0B;
constexpr UINT8 LDN_ACPI = 0x0D;
constexpr UINT8 LDN_WDT = 0x08;
constexpr UINT8 GPIO_REG_E6 = 0xE6;
constexpr UINT8 ACPI_REG_F0 = 0xF0;
constexpr UINT8 WDT_REG_ACTIVATE = 0x30;  // bit 0x01
constexpr UINT8 WDT_REG_MODE = 0xF5;
constexpr UINT8 WDT_REG_COUNTER = 0xF6;   // 0 stops the count
constexpr UINT8 WDT_REG_STATUS = 0xF7;    // bit 0x10: timed out
constexpr UINT8 WDT_COUNT = 0x0F;

void sio_select(UINT8 ldn) {
  port_write8(SIO_INDEX, SIO_REG_LDN);
  port_write8(SIO_DATA, ldn);
}

UINT8 sio_read(UINT8 ldn, UINT8 reg) {
  sio_select(ldn);
  port_write8(SIO_INDEX, reg);
  return port_read8(SIO_DATA);
}

void sio_write(UINT8 ldn, UINT8 reg, UINT8 value) {
  sio_select(ldn);
  port_write8(SIO_INDEX, reg);
  port_write8(SIO_DATA, value);
}

// Read-modify-write; the device is selected again before the write.
void sio_update(UINT8 ldn, UINT8 reg, UINT8 set, UINT8 clear) {
  UINT8 v = sio_read(ldn, reg);
  sio_write(ldn, reg, UINT8((v | set) & ~clear));
}

// 0xFF when the chip was not in configuration mode: the data port floats.
UINT8 sio_prior_state() {
  sio_select(LDN_GPIO);
  port_write8(SIO_INDEX, SIO_REG_LDN);
  return port_read8(SIO_DATA);
}

void sio_enter() {
  port_write8(SIO_INDEX, SIO_ENTER_KEY);
  port_write8(SIO_INDEX, SIO_ENTER_KEY);
}

void sio_leave_if(UINT8 prior) {
  if (prior == 0xFF) port_write8(SIO_INDEX, SIO_EXIT_KEY);
}
}  // namespace

void watchdog_arm() {
  UINT8 prior = sio_prior_state();
  sio_enter();
  sio_update(LDN_GPIO, GPIO_REG_E6, 0x40, 0);
  sio_update(LDN_ACPI, ACPI_REG_F0, 0x80, 0);
  sio_update(LDN_WDT, WDT_REG_ACTIVATE, 0x01, 0);
  sio_update(LDN_WDT, WDT_REG_MODE, 0, 0x02);
  // Stop the counter, clear a pending time-out, then start a fresh count.
  sio_write(LDN_WDT, WDT_REG_COUNTER, 0x00);
  sio_update(LDN_WDT, WDT_REG_STATUS, 0, 0x10);
  sio_update(LDN_WDT, WDT_REG_MODE, 0, 0x08);
  (void)sio_read(LDN_WDT, WDT_REG_COUNTER);
  sio_write(LDN_WDT, WDT_REG_COUNTER, WDT_COUNT);
  sio_leave_if(prior);
}

void watchdog_disarm() {
  for (int i = 0; i < 5; i++) {
    port_write8(DELAY_PORT, 0x55);
    port_write8(DELAY_PORT, 0xAA);
    port_write8(DELAY_PORT, 0x55);
    port_write8(DELAY_PORT, 0xAA);
  }
  UINT8 prior = sio_prior_state();
  sio_enter();
  sio_update(LDN_GPIO, GPIO_REG_E6, 0, 0x40);
  sio_update(LDN_WDT, WDT_REG_ACTIVATE, 0x01, 0);
  sio_write(LDN_WDT, WDT_REG_COUNTER, 0x00);
  sio_update(LDN_WDT, WDT_REG_STATUS, 0, 0x10);
  sio_update(LDN_WDT, WDT_REG_ACTIVATE, 0, 0x01);
  sio_leave_if(prior);
}
