/*
 * Shows modal message boxes through a replaceable display function and turns the pressed button
 * into 1 or 0. Text from the catalogue or from output callbacks ends up in cgMessageBox, which
 * picks style and caption and calls gDisplay. Until another function is installed, a recorder
 * stores each box under a lock and answers it affirmatively, so callers run without a user.
 */
#include "cgmsgbox.h"
#include <cstring>
#include <mutex>
#include "bxmem.h"
#include "nlcat.h"
#include "nlsstr.h"

namespace {

#define CAPTION_DEFAULT_MSG 15322
#define CAPTION_OUTPUT_MSG 15640
const char* const kNoCatalogueCaption = "Backup/Archive Client";

std::mutex gRecordLock;
std::vector<cgRecordedBox>& record() {
  static std::vector<cgRecordedBox> r;
  return r;
}

int recorder(const char* text, const char* caption, unsigned style) {
  {
    std::lock_guard<std::mutex> g(gRecordLock);
    record().push_back({text ? text : "", caption ? caption : "", style});
  }
  // The low four bits select the button set; masking drops the icon and modality flags, so a
  // yes/no box with any icon answers yes.
  switch (style & 0xFu) {
    case CG_MB_YESNO: return CG_ID_YES;
    case CG_MB_RETRYCANCEL: return CG_ID_RETRY;
    default: return CG_ID_OK;
  }
}

cgBoxDisplayFn gDisplay = recorder;

// The catalogue text of a message without inserts.
void msgText(unsigned num, char* buf) {
  // Emptied first, so the buffer reads as an empty string if the lookup writes nothing.
  buf[0] = '\0';
  nlGetMsg(num, buf);
}

// The output callbacks work on a copy of their own.
void showCopy(const char* text, int kind, const char* caption) {
  if (!text) return;
  char* copy = BXM_STRDUP(text);
  if (!copy) return;
  cgMessageBox(copy, kind, caption);
  BXM_FREE(copy);
}

}  // namespace

// Null restores the recorder, so gDisplay can be called without a check.
void cgSetBoxDisplay(cgBoxDisplayFn fn) { gDisplay = fn ? fn : recorder; }
cgBoxDisplayFn cgGetBoxDisplay() { return gDisplay; }

std::vector<cgRecordedBox> cgRecordedBoxes() {
  std::lock_guard<std::mutex> g(gRecordLock);
  // Returns a copy made under the lock, so later boxes don't disturb the caller's list.
  return record();
}
void cgClearRecordedBoxes() {
  std::lock_guard<std::mutex> g(gRecordLock);
  record().clear();
}

int cgMessageBox(const char* text, int kind, const char* caption) {
  if (!text) text = "";
  // Exactly CG_BOX_MAX_TEXT bytes still pass; longer text is refused undisplayed, and that 0 looks
  // the same as a declined question.
  if (std::strlen(text) > CG_BOX_MAX_TEXT) return 0;
  unsigned style;
  switch (kind) {
    case CG_BOX_ERROR: style = CG_MB_ICONERROR | CG_MB_OK; break;
    case CG_BOX_RETRY: style = CG_MB_ICONQUESTION | CG_MB_RETRYCANCEL; break;
    case CG_BOX_INFO: style = CG_MB_ICONINFORMATION | CG_MB_OK; break;
    case CG_BOX_YESNO: style = CG_MB_ICONQUESTION | CG_MB_YESNO; break;
    default: return 0;
  }
  char defaultCaption[NL_OUTBUF_SIZE];
  if (!caption) {
    msgText(CAPTION_DEFAULT_MSG, defaultCaption);
    caption = defaultCaption;
  }
  int button = gDisplay(text, caption, style | CG_MB_TASKMODAL);
  switch (kind) {
    case CG_BOX_RETRY: return button == CG_ID_RETRY ? 1 : 0;
    case CG_BOX_YESNO: return button == CG_ID_YES ? 1 : 0;
    default: return 1;
  }
}

int cgMessageBoxMsg(int msgNum, int kind, const char* caption) {
  // The catalogue's buffer size covers the 3,584 bytes the box may show.
  static_assert(NL_OUTBUF_SIZE >= CG_BOX_MAX_TEXT, "message buffer");
  char full[NL_OUTBUF_SIZE];
  msgText((unsigned)msgNum, full);
  // The text as a buffer of 3,584 bytes holds it, characters kept whole.
  char text[CG_BOX_MAX_TEXT];
  text[0] = '\0';
  nlsStrTable* t = nlGetStrTable();
  // At most 3,583 bytes plus the terminator, so the length check in cgMessageBox can't refuse the
  // result.
  if (t && t->strNCpy) t->strNCpy(text, full, sizeof text - 1);
  else std::strncpy(text, full, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  return cgMessageBox(text, kind, caption);
}

void cgShowInfoText(const char* text) {
  char caption[NL_OUTBUF_SIZE];
  msgText(CAPTION_OUTPUT_MSG, caption);
  showCopy(text, CG_BOX_INFO, caption);
}

void cgShowErrorText(const char* text) {
  if (!text) return;
  // These two message ids get the fixed caption, with no catalogue lookup.
  if (std::strncmp(text, "VQS0113E", 8) == 0 || std::strncmp(text, "VQS0101E", 8) == 0) {
    showCopy(text, CG_BOX_ERROR, kNoCatalogueCaption);
    return;
  }
  char caption[NL_OUTBUF_SIZE];
  msgText(CAPTION_OUTPUT_MSG, caption);
  showCopy(text, CG_BOX_ERROR, caption);
}
