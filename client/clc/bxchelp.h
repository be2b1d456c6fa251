// HELP: the paged topic menu of the language's help file.
#pragma once

// 0, or -1 when the help file cannot be loaded (its message shown).
int bxcHelp(int kind);

// The file name HELP reads for a LANGUAGE text ("bxmc.hlp" when no marker
// matches).
const char* bxcHelpFileName(const char* language);

// Forgets a loaded help file (closes it); the next HELP loads it again.
void bxcHelpUnload();
