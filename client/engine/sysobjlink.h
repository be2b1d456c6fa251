// The engine's hooks towards the system-state layer (client/sysstate): the
// backup driver's staging steps and the restore engine's system-object
// operations, one adapter for both.
#pragma once

// Installs the adapter as the driver's staging seam and the restore
// engine's system-object operations.
void engInstallSysState();
// Puts the engine's own defaults back (no system-state layer).
void engRemoveSysState();
