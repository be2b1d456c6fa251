// The bitmap control and the output window of the set-up program.
//
// DIfcBmpClient draws a DIB from the language resource bundle with the
// bitmap's own palette: 2^bpp colours for 8 bits per pixel or less, none
// above.  It loads, draws and frees on every call; a missing bitmap, or one
// whose resource is shorter than its header, colour table and pixels claim,
// draws nothing.
//
// DOutputWindow is the modeless window (template 3059) that shows the
// console trace texts the output sink collects; its button 1778 switches
// the trace output.  It ignores every other command and the close box, so
// it stays until the process ends.
#pragma once
#include "win/winui.h"

class DcgOutputSink;

#define CG_OUTPUT_TEMPLATE 3059
#define CG_OUTPUT_LIST     1777
#define CG_OUTPUT_TRACE    1778

class DIfcBmpClient : public CWnd {
 public:
  DIfcBmpClient();
  ~DIfcBmpClient() override;
  // Draws bitmap id centred in window's client area onto dc: 1.
  virtual int DrawCentered(int reserved, int id, CWnd* window, HDC dc);
  // Draws bitmap id at (x, y) onto dc: 1.
  virtual int DrawAt(int reserved, int id, CWnd* window, int x, int y, int reserved2, int reserved3, HDC dc);

  HBITMAP bitmap;   // the bitmap object; empty between draws

 private:
  int draw(int id, CWnd* window, HDC dc, bool centred, int x, int y);
};
// Registers "DIfcBmpClient" with the window layer (idempotent).
void cgRegisterBmpClient();

class DOutputWindow : public CDialog {
 public:
  // Allocates, builds on template 3059 without a parent, creates it
  // modeless and sets its texts: the window, or null.
  static DOutputWindow* cgCreate(DcgOutputSink* sink);
  // Trims white space at both ends and appends to list 1777.
  void AddLine(const char* text);
  void Show() {}
  void SetOption(int, int) {}

  BOOL OnCommand(int ctrlId) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnClose() override {}

  DcgOutputSink* sink;   // not owned
  CWnd* list;
  CWnd* traceButton;

 private:
  DOutputWindow();
};
