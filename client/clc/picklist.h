// The pick list: a full-screen, numbered list of the objects a restore,
// retrieve or delete found, through which the user chooses what is done.
#pragma once
#include <cstdint>

struct rmRestoreCtx;

#define BXC_PICK_HEADER_SIZE 129
#define BXC_PICK_MAX_OFFSET 1054    // the furthest the lines scroll sideways
#define BXC_PICK_STEP 20            // R and L without a number
#define BXC_PICK_LINE_SIZE 2048

// Restore-list modes.
#define BXC_PICK_RESTORE 0
#define BXC_PICK_RETRIEVE 1
#define BXC_PICK_DELETE 2

struct bxcPickItem {
  int32_t selected;
  char* text;
};

// Display state of one pick.
struct bxcPickView {
  int top;
  int offset;
  int pageLength;
};

// 1 when the user accepted a choice ("O"), 0 after a cancel or on a
// console smaller than 20 columns or 10 rows (message 1828).
int bxcPickList(bxcPickItem* items, int count, char headers[2][BXC_PICK_HEADER_SIZE], int fullHelp);
// Writes the done flags of the context's restore list from the user's
// choice: 1 when a choice was accepted, else 0 (flags unchanged).
int bxcPickRestoreList(rmRestoreCtx* ctx, const char* fsText, int mode);
// The image list of an image object (elements: a 4-byte head word, then an
// image query answer): one item per image.  With writeBack an accepted
// choice goes into each answer's selection word.  1 accepted, else 0.
struct LinkedList;
int bxcPickImageList(LinkedList* list, int writeBack);

// The pieces of the screen loop, for the drivers' tests.
// Applies a selection answer to the items.
void bxcPickSelect(bxcPickItem* items, int count, const char* answer);
// Acts on one answer: 1 accepted, 0 cancelled, -1 go on.
int bxcPickAnswer(bxcPickItem* items, int count, bxcPickView* view, const char* answer);
// Draws a page of rows x columns (as the console size reports them);
// returns the page length.
int bxcPickDraw(const bxcPickItem* items, int count, char headers[2][BXC_PICK_HEADER_SIZE], int fullHelp,
                bxcPickView* view, int rows, int columns);
// The line text of an object (before the code-page conversion): mode as
// bxcPickRestoreList's, active 'A' or 'I' (ignored for RETRIEVE and DELETE).
struct fioAttrib;
struct DateTime;
void bxcPickLineText(char* out, int size, int mode, const DateTime* date, const fioAttrib* attrib, char active,
                     const char* fs, const char* path, const char* name);
