// Language code to language number, through the option processor's own
// language table.
#include "optlang.h"
#include <cstring>
#include "nlsstr.h"
#include "optvalues.h"

int optLanguageNumber(char* name, int* number, int mode) {
  if (!name || !number) return RC_OPT_INVALID_ARG;
  *number = 0;
  nlGetStrTable()->strLwr(name);
  for (int i = 0;; ++i) {
    const optLanguage& row = optLanguages[i];
    if (row.number == OPT_LANGNUM_END) break;
    if (std::strcmp(name, row.code) == 0) {
      *number = row.number;
      return 0;
    }
  }
  return mode == 1 ? 0 : RC_OPT_INVALID;
}
