// Joins the set-up program's seams to the window layer: message boxes, the
// engine's window pieces (splash, wait cursor, option-error dialog, output
// sink, prompt callback) and the application's (bundles from the program's
// own directory, resource handle, help path, OLE, the intro sheet, the
// user's language, string resources).  cfgwiz installs it before anything
// runs.
//
// Scripted runs: $ORVA_UI_SCRIPT names a step file (a Windows path of the
// simulated host) that the window layer takes its input from, and
// $ORVA_UI_RECORD a file that the layer's record is written to when the
// program ends.
#pragma once
#include "win/winui.h"

#define CG_OPTERR_TEMPLATE 3005

// Installs every seam (idempotent).
void cgInstallWindowUi();
// Loads $ORVA_UI_SCRIPT and arranges the record for $ORVA_UI_RECORD.
void cgStartScriptedRun();
// Writes the record to $ORVA_UI_RECORD (the program's end; ExitProgram's
// exit does it too).
void cgEndScriptedRun();

// The option-error dialog: the options file, the line number, the line as
// read, the option keyword and the message, each read-only.
class DOptionErrorDialog : public CDialog {
 public:
  DOptionErrorDialog(const char* file, const char* lineNumber, const char* line, const char* keyword,
                     const char* message);
  BOOL OnInitDialog() override;
  BOOL OnCommand(int ctrlId) override;
  const char* fields[5];
};
