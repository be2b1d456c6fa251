// Window routines shared by the set-up program's pages and dialogs: texts
// from the catalogue, buttons, control texts, the edit-length check, the
// printable-word check, and the folder, computer and file browsers.
//
// cgMsgText and cgGetWindowText return one shared buffer each, which the
// next call overwrites.  Control texts are read at most 1,024 bytes
// (1,023 characters and the terminator).
#pragma once
#include "dfcc.h"
#include "win/winui.h"

class CPropertySheet;

#define CG_WINDOW_TEXT_MAX 1024
#define CG_FILE_PATH_SIZE   1281
#define CG_FOLDER_PATH_SIZE 1025
#define CG_COMPUTER_SIZE    1025

// The catalogue message without inserts.
const char* cgMsgText(int msgNum);
void cgSetCheck(CWnd* button, int state);
int cgIsChecked(CWnd* button);
void cgSetWindowText(CWnd* control, const DFccString& text);
DFccString& cgGetWindowText(DFccString& out, CWnd* control);
// The length read into buffer (CG_WINDOW_TEXT_MAX bytes).
int cgGetWindowTextBuf(CWnd* control, char* buffer);
void cgShowWindow(CWnd* control, int show);
void cgEnableWindow(CWnd* control, int enable);
// The tab text of the sheet's active page, which a wizard shows as title.
void cgSetPageTitle(CPropertySheet* wizard, const char* text);
// 1 when the edit's text is within [minimum, maximum] bytes and not only
// blanks; else an error box for return code 400 and 0.
int cgCheckEditLength(CWnd* edit, int minimum, int maximum);
// 1 for a non-empty text of printable characters without white space.
int cgIsPrintableWord(const char* text);
// Folder browser over the computer's drives: 0 with the path in buffer
// (CG_FOLDER_PATH_SIZE bytes), 101 on cancel (buffer emptied), 102 without
// the shell allocator.
int cgBrowseFolder(char* path, const char* title);
// Computer browser over the network: 0 (the chosen name in buffer, which
// is left as it was on cancel), 102 without the shell allocator.
int cgBrowseComputer(char* name, int titleMsg);
// File dialog (open when openFlag is 1): 0 with the path (at most
// size - 1 bytes), the dialog's result when it was not confirmed (IDCANCEL),
// 105 when the current directory cannot be read, 102 without memory.
int cgFileDialog(char* path, const char* title, int openFlag, int size = CG_FILE_PATH_SIZE);

// The window layer's box for the program's message boxes: the button.
int cgWindowBoxDisplay(const char* text, const char* caption, unsigned style);
