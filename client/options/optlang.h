// The language number of a short language code (the LANGUAGE option's code
// in the option block), as the set-up program's settings hold it.
#pragma once

// Language numbers: ameng 0, deu 1, fra 2, esp 3, ita 4, sve 5, japan 6,
// sch 7, cht 8, kor 9, ptb 10; the table's end entry is 11.
#define OPT_LANGNUM_END 11

// Lower-cases name in place and stores the number of the code that equals
// it.  0 on a match; for an unknown code the number stays 0 and the result
// is 0 with mode 1, else 400.  109 for a null name or output.
int optLanguageNumber(char* name, int* number, int mode);
