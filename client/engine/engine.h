// The backup-restore engine's place in the engine start: its process-wide
// records (the delta-compression holder and the encryption key ring) are
// set up and released through the start's seams, which this installer
// fills.  Program mains and test fixtures that start the engine call it,
// beside commInstallSeams.
#pragma once

void engineInstallSeams();
