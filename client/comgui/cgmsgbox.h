// The set-up program's message boxes, as the window Parts use them: kind 1
// error with OK, 2 retry/cancel, 3 information with OK, 4 yes/no; a null
// caption takes the program's default.  They belong to the program's
// start-up and hooks and are bound at link time (a test binds its own).
#pragma once

#define CG_BOX_ERROR    1
#define CG_BOX_RETRY    2
#define CG_BOX_INFO     3
#define CG_BOX_YESNO    4

// 1 for OK, retry or yes; 0 otherwise or when nothing was shown.
int cgMessageBox(const char* text, int kind, const char* caption);
// The catalogue message without inserts, then cgMessageBox.
int cgMessageBoxMsg(int msgNum, int kind, const char* caption);
