// The set-up program's message boxes, as the window Parts use them: kind 1
// error with OK, 2 retry/cancel, 3 information with OK, 4 yes/no; a null
// caption takes the program's default (catalogue message 15322).  Every box
// is task-modal and has no owner window.  A text longer than CG_BOX_MAX_TEXT
// bytes is not shown at all (the result is then 0).
//
// The box itself is drawn by the window layer through one display routine
// (cgSetBoxDisplay).  Until one is set, the recorder below stands in: it
// keeps every box and answers the box's first button (OK, Retry or Yes),
// which is the default button of every kind.
#pragma once
#include <string>
#include <vector>

#define CG_BOX_ERROR    1
#define CG_BOX_RETRY    2
#define CG_BOX_INFO     3
#define CG_BOX_YESNO    4

#define CG_BOX_MAX_TEXT 3584

// Style bits handed to the display routine (the Win32 values).
#define CG_MB_OK               0x0000u
#define CG_MB_YESNO            0x0004u
#define CG_MB_RETRYCANCEL      0x0005u
#define CG_MB_ICONERROR        0x0010u
#define CG_MB_ICONQUESTION     0x0020u
#define CG_MB_ICONINFORMATION  0x0040u
#define CG_MB_TASKMODAL        0x2000u
// Buttons the display routine answers with.
#define CG_ID_OK     1
#define CG_ID_CANCEL 2
#define CG_ID_RETRY  4
#define CG_ID_YES    6
#define CG_ID_NO     7

// 1 for OK, retry or yes; 0 otherwise or when nothing was shown.
int cgMessageBox(const char* text, int kind, const char* caption);
// The catalogue message without inserts, then cgMessageBox.
int cgMessageBoxMsg(int msgNum, int kind, const char* caption);

// Output callbacks of the message catalogue: an information box (kind 3)
// and an error box (kind 1), both captioned with message 15640; an error
// text beginning "VQS0113E" or "VQS0101E" (no catalogue to read a caption
// from) is captioned "Backup/Archive Client".
void cgShowInfoText(const char* text);
void cgShowErrorText(const char* text);

// ---- the window layer's seam ----
// Shows one box (no owner) and returns the button pressed (CG_ID_*).
typedef int (*cgBoxDisplayFn)(const char* text, const char* caption, unsigned style);
// Null puts the recorder back.
void cgSetBoxDisplay(cgBoxDisplayFn fn);
cgBoxDisplayFn cgGetBoxDisplay();

// The recorder: every box it was given, oldest first.
struct cgRecordedBox {
  std::string text;
  std::string caption;
  unsigned style;
};
std::vector<cgRecordedBox> cgRecordedBoxes();
void cgClearRecordedBoxes();
