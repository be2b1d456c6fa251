// The bitmap control and the output window.
#include "cgbitmap.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cgoutput.h"
#include "cgwinutil.h"

namespace {

// A bitmap resource made ready to draw: the device bitmap and the palette
// built from its colour table (null above 8 bits per pixel).
struct LoadedBitmap {
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
};

// On true the caller owns both handles and must delete them; on false none is left in out.
bool loadBitmap(int id, LoadedBitmap* out) {
  HINSTANCE res = AfxGetResourceHandle();
  HRSRC r = FindResourceA(res, MAKEINTRESOURCEA(id), RT_BITMAP);
  if (!r) return false;
  HGLOBAL g = LoadResource(res, r);
  const uint8_t* bytes = (const uint8_t*)LockResource(g);
  DWORD size = SizeofResource(res, r);
  if (!bytes || size < sizeof(BITMAPINFOHEADER)) return false;
  const BITMAPINFOHEADER* h = (const BITMAPINFOHEADER*)bytes;
  // biSize locates the colour table, so it must cover at least the basic header and stay inside
  // the resource.
  if (h->biSize < sizeof(BITMAPINFOHEADER) || h->biSize > size) return false;
  int colours = h->biBitCount <= 8 ? 1 << h->biBitCount : 0;
  // The resource must hold what the header says is there.
  long long height = h->biHeight < 0 ? -(long long)h->biHeight : h->biHeight;
  // Rows are padded to 4 bytes: 10 pixels at 8 bits are 80 bits, which gives 3 units of 32 bits,
  // or 12 bytes. The 64-bit arithmetic keeps large header values from overflowing before the size
  // check.
  long long stride = (((long long)h->biWidth * h->biBitCount + 31) / 32) * 4;
  long long need = (long long)h->biSize + 4LL * colours + stride * height;
  if (h->biWidth <= 0 || stride <= 0 || need > (long long)size) return false;
  const uint8_t* table = bytes + h->biSize;
  HDC screen = GetDC(nullptr);
  if (colours) {
    std::vector<uint8_t> mem(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * (size_t)colours);
    LOGPALETTE* lp = (LOGPALETTE*)mem.data();
    lp->palVersion = 0x300;
    lp->palNumEntries = (WORD)colours;
    for (int i = 0; i < colours; ++i) {
      const RGBQUAD* q = (const RGBQUAD*)(table + 4 * i);
      // RGBQUAD stores blue first and PALETTEENTRY red first, so the entries are copied field by
      // field.
      lp->palPalEntry[i].peRed = q->rgbRed;
      lp->palPalEntry[i].peGreen = q->rgbGreen;
      lp->palPalEntry[i].peBlue = q->rgbBlue;
      lp->palPalEntry[i].peFlags = 0;
    }
    out->palette = CreatePalette(lp);
    if (out->palette) {
      // The palette has to be realized in this device context before CreateDIBitmap converts the
      // pixels through it.
      SelectPalette(screen, out->palette, FALSE);
      RealizePalette(screen);
    }
  }
  // The pixels follow the colour table: with a 40-byte header and 256 colours they start at byte
  // 40 + 1024 = 1064.
  out->bitmap = CreateDIBitmap(screen, h, CBM_INIT, table + 4 * colours, (const BITMAPINFO*)bytes, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  FreeResource(g);
  if (!out->bitmap) {
    if (out->palette) DeleteObject(out->palette);
    out->palette = nullptr;
    return false;
  }
  return true;
}

CWnd* bmpFactory() { return new DIfcBmpClient(); }

}  // namespace

DIfcBmpClient::DIfcBmpClient() : bitmap(nullptr) { className = "DIfcBmpClient"; }

DIfcBmpClient::~DIfcBmpClient() {
  if (bitmap) DeleteObject(bitmap);
}

// Returns 1 in each case, even when the window, the device context or the resource is missing and
// nothing is drawn. The bitmap is loaded afresh for each call and released before the return.
int DIfcBmpClient::draw(int id, CWnd* window, HDC dc, bool centred, int x, int y) {
  LoadedBitmap lb;
  if (!window || !dc || !loadBitmap(id, &lb)) return 1;
  bitmap = lb.bitmap;
  BITMAP bm{};
  GetObjectA(bitmap, sizeof bm, &bm);
  HDC wdc = window->GetDC();
  HDC mem = CreateCompatibleDC(dc);
  if (mem) {
    HPALETTE oldWnd = nullptr, oldMem = nullptr;
    if (lb.palette) {
      oldWnd = SelectPalette(wdc, lb.palette, FALSE);
      RealizePalette(wdc);
      oldMem = SelectPalette(mem, lb.palette, FALSE);
      RealizePalette(mem);
    }
    HGDIOBJ old = SelectObject(mem, bitmap);
    if (centred) {
      RECT rc;
      window->GetClientRect(&rc);
      // The client rectangle starts at 0, so right and bottom are its size. A 32 x 16 bitmap in a
      // 495 x 406 area goes to 231, 195; a bitmap larger than the area gets a negative offset and
      // is cut on both sides.
      x = (rc.right - bm.bmWidth) / 2;
      y = (rc.bottom - bm.bmHeight) / 2;
    }
    BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
    // GDI objects must be out of a device context before they are deleted, so the old bitmap and
    // palettes go back first.
    SelectObject(mem, old);
    if (lb.palette) {
      SelectPalette(mem, oldMem, FALSE);
      SelectPalette(wdc, oldWnd, FALSE);
    }
    DeleteDC(mem);
  }
  DeleteObject(bitmap);
  // Cleared so that the destructor does not delete the same handle again.
  bitmap = nullptr;
  window->ReleaseDC(wdc);
  if (lb.palette) DeleteObject(lb.palette);
  return 1;
}

int DIfcBmpClient::DrawCentered(int, int id, CWnd* window, HDC dc) { return draw(id, window, dc, true, 0, 0); }

// The unnamed arguments are ignored: the bitmap is drawn at its own size, without scaling.
int DIfcBmpClient::DrawAt(int, int id, CWnd* window, int x, int y, int, int, HDC dc) {
  return draw(id, window, dc, false, x, y);
}

void cgRegisterBmpClient() { uiRegisterClass("DIfcBmpClient", bmpFactory); }

// ---- the output window ----
DOutputWindow::DOutputWindow() : CDialog(CG_OUTPUT_TEMPLATE, nullptr), sink(nullptr), list(nullptr), traceButton(nullptr) {}

DOutputWindow* DOutputWindow::cgCreate(DcgOutputSink* s) {
  DOutputWindow* w = new (std::nothrow) DOutputWindow();
  if (!w) return nullptr;
  w->sink = s;
  if (!w->Create(CG_OUTPUT_TEMPLATE, nullptr)) {
    delete w;
    return nullptr;
  }
  // The controls exist only once Create has succeeded. Either lookup may give null, which AddLine
  // and OnCommand check for.
  w->list = w->GetDlgItem(CG_OUTPUT_LIST);
  w->traceButton = w->GetDlgItem(CG_OUTPUT_TRACE);
  w->SetWindowText(cgMsgText(15905));
  if (w->traceButton) w->traceButton->SetWindowText(cgMsgText(15020));
  return w;
}

// Adds the text without white space at either end: "  a b\r\n" becomes "a b". Null or blank text
// still adds an empty entry; without a list the line is dropped.
void DOutputWindow::AddLine(const char* text) {
  if (!list) return;
  const char* s = text ? text : "";
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (*s && space(*s)) ++s;
  size_t n = strlen(s);
  while (n > 0 && space(s[n - 1])) --n;
  list->AddString(std::string(s, n).c_str());
}

BOOL DOutputWindow::OnCommand(int ctrlId) {
  if (ctrlId == CG_OUTPUT_TRACE && sink) {
    sink->cgToggleTracing();
    // tracingOn is read after the toggle, so the button's label follows the new state.
    if (traceButton) traceButton->SetWindowText(cgMsgText(sink->tracingOn ? 15020 : 15024));
  }
  return TRUE;   // everything else, OK and Cancel too, is ignored
}
