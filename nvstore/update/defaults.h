// Defaults stores held in "StdDefaults" / "MfgDefaults".
#pragma once

// Re-opens the defaults stores of the store list over the current NV image.
void defaults_reopen();
