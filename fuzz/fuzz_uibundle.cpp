// The window layer's resource bundles are files read at start-up: any
// bytes must load or fail cleanly, and a loaded bundle's dialogs, strings
// and bitmaps must be usable.
#include <cstdint>
#include <cstdio>
#include <string>
#include "orva/host.h"
#include "orvawin.h"
#include "win/winui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (hostReset(), true);
  (void)ready;
  HANDLE f = CreateFileA("C:\\fuzz.res", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  DWORD put = 0;
  WriteFile(f, data, (DWORD)size, &put, nullptr);
  CloseHandle(f);
  HINSTANCE b = uiLoadBundle("C:\\fuzz.res");
  if (!b) return 0;
  AfxSetResourceHandle(b);
  char buf[64];
  for (UINT id = 0; id < 8; ++id) {
    LoadStringA(b, id, buf, sizeof buf);
    CDialog d(id);
    uiScriptPush("click 1");
    d.DoModal();
    uiScriptClear();
    HRSRC r = FindResourceA(b, MAKEINTRESOURCEA(id), RT_BITMAP);
    if (r && SizeofResource(b, r) >= sizeof(BITMAPINFOHEADER)) {
      // Only the header is read here: pixel data is the caller's to bound.
      const auto* h = (const BITMAPINFOHEADER*)LockResource(LoadResource(b, r));
      HBITMAP bm = CreateDIBitmap(nullptr, h, 0, nullptr, nullptr, DIB_RGB_COLORS);
      if (bm) DeleteObject(bm);
    }
  }
  uiReset();
  uiFreeBundle(b);
  return 0;
}
