// Board watchdog around a SetVariable dispatch: armed before the write,
// disarmed after it, in the board's Super I/O chip.
#pragma once

void watchdog_arm();
void watchdog_disarm();
