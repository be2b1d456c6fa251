// What the message catalogue and the logs need of the process option
// object: the client type and a few option block fields.  The option
// manager plugs a provider in; until then there is no option object and
// the logs have nothing to do.
#pragma once
#include <cstdint>

#define NL_OPT_PATH_MAX 1281

struct nlOptView {
  int32_t clitype;                    // client type 0 to 8
  int32_t date_format;                // DATEFORMAT
  int32_t time_format;                // TIMEFORMAT
  int32_t number_format;              // NUMBERFORMAT
  char error_log[NL_OPT_PATH_MAX];    // ERRORLOGNAME
  char schedLogName[NL_OPT_PATH_MAX]; // SCHEDLOGNAME
  uint16_t errorLogRetDays;           // ERRORLOGRETENTION days, 10000 = no pruning
  int32_t errorLogDisposition;        // ERRORLOGRETENTION save letter, 'S' or 'D'
};

// Returns the view of the process option object, or null when there is
// none.  NLInit writes the repository's default formats back into
// date_format, time_format and number_format when the options did not set
// them, so the provider hands out storage it keeps.
typedef nlOptView* (*nlOptViewFn)();

// Installs the provider (null: no option object).
void nlSetOptViewProvider(nlOptViewFn fn);
// The current view, or null.
nlOptView* nlGetOptView();
