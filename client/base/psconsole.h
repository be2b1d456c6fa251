// Console screen helpers of the line editor, the engine's do-nothing hook,
// and the trace console (the trace facility's CONSOLE destination).
#pragma once
#include <cstdio>

// Writes the character to the standard output.  When the column was at the
// right edge the column becomes the wrap column, the editing state's line
// count rises and `indent` blanks are written; otherwise the column advances.
void psEdPutChar(int ch, int* column, int rightEdge, int wrapColumn, int* lineCount, int indent);
// The editor reads from the standard input.
void psEdInit(FILE** input);
// Moves the cursor to `column` of the row above, stores the column and
// lowers the line count.
void psEdCursorPrevLine(int column, int* outColumn, int* lineCount);
void psEdShowCursor();
void psEdHideCursor();
// The current cursor size and that size plus 20.
void psEdGetCursorSizes(int* normal, int* insert);
// 12 and 12.
void psEdGetCursorLines(int* normal, int* insert);
// Sets the cursor size (the low byte of the value).
void psEdSetCursorSize(int size);
// Ctrl-D, Ctrl-L and Ctrl-R set the command flag; other keys leave it.
void psEdClassifyKey(int key, int* commandFlag);
// When the key equals either of the editor's two end keys the first two
// flags become 1; otherwise all three become 0.
void psEdCheckEndKey(const unsigned char endKeys[2], int key, int* first, int* second, int* third);

// Does nothing: the engine's empty hook (protocol violations, the option
// manager's after-reading hook and others).
void psVerbErrorHook();

// The trace console: phase 0 opens (0 started, -1 not), 1 writes the text
// to the console program (0 written, -1 without a console or on a write
// error), 2 closes (0); other phases -1.
int traceConsoleSink(int phase, const char* text, void* userData);
// Starts the console program "tracewin.exe" from the program's own
// directory with a pipe as its standard input; 1 on success, 0 on failure.
int traceConsoleOpen();
