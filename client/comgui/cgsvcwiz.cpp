// The service wizard's fixed tables.
#include "cgsvcwiz.h"

// Four pages go in whatever the flags; 2, 4 and 8 add one each and 1 adds three. Flags 15 thus
// fill out to exactly CG_SERVICE_PAGE_MAX, and a further page needs a larger limit.
int cgServicePageSet(int flags, DcgServicePageStep out[CG_SERVICE_PAGE_MAX]) {
  int n = 0;
  auto add = [&](int id, int next) { out[n++] = {id, next}; };
  add(3124, 3137);
  add(3115, 0);
  if (flags & 4) add(3127, 3129);
  // Next leads to an optional page only if it is in the set: 3112, 3127, 3129 with flag 4, else
  // 3112, 3129.
  add(3112, flags & 4 ? 3127 : 3129);
  if (flags & 8) add(3128, 3115);
  add(3129, flags & 8 ? 3128 : 3115);
  if (flags & 2) add(3126, 3112);
  if (flags & 1) {
    add(3125, 3112);
    add(3136, 3115);
    add(3137, 3112);
  }
  return n;
}

unsigned cgServicePageHelp(int pageId) {
  switch (pageId) {
    case 3112: return 0x80000906u;
    case 3115: return 0x800008FFu;
    case 3124: return 0x80000910u;
    case 3125: return 0x8000090Cu;
    case 3126: return 0x8000090Du;
    case 3127: return 0x80000954u;
    case 3128: return 0x8000090Fu;
    case 3129: return 0x8000090Bu;
    case 3136: return 0x8000090Eu;
    case 3137: return 0x80000911u;
    default: return 0;
  }
}

int cgServiceFinishMsg(int mode) {
  switch (mode) {
    case 1: return 24373;
    case 2: return 24375;
    case 4: return 24374;
    default: return 0;
  }
}

void cgFillServiceList(CWnd* list, const DFccString* names, int count) {
  // The reset comes before names is looked at, so null names leave an empty list.
  if (!list) return;
  list->ResetContent();
  for (int i = count - 1; i >= 0 && names; --i) list->AddString(names[i].isEmpty() ? "" : names[i].text());
}
