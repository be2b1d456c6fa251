// What the service wizard fixes about itself, apart from its controller
// and its pages: the page set by page flags with each page's starting
// Next, the help context of each page, the message shown after a finished
// action, and how a list page is filled from the controller's names.
//
// Page flags: 1 the service-name page and the two lists of installed
// services; 2 the remote-machine page; 4 the log-file page; 8 the account
// page and the fetching of a service's settings.  The NT controller uses
// 15, the Windows 95 controller 4.
#pragma once
#include "dfcc.h"
#include "win/winui.h"

#define CG_WIZ_CAPTION_MSG 5170
#define CG_WIZ_HEADER_BITMAP 3168
#define CG_WIZ_BACKGROUND_BITMAP 3167
#define CG_PAGE_FLAGS_NT 15
#define CG_PAGE_FLAGS_95 4
#define CG_SERVICE_PAGE_MAX 10

struct DcgServicePageStep {
  int pageId;
  int nextPage;   // at the start; 0: the next page in the sheet's order
};

// The pages in the order they are added, for the flags: their count.
int cgServicePageSet(int pageFlags, DcgServicePageStep out[CG_SERVICE_PAGE_MAX]);
// The page's help context, 0 for a page without help.
unsigned cgServicePageHelp(int pageId);
// The message after a finished action of the mode (1 installed, 2
// removed, 4 updated), 0 for another mode.
int cgServiceFinishMsg(int mode);
// Empties the list and adds the names from the last to the first.
void cgFillServiceList(CWnd* list, const DFccString* names, int count);
