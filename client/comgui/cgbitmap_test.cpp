// The bitmap control draws bundle DIBs with their own palettes, centred or
// placed, and the output window shows trimmed lines and refuses to close.
#include <gtest/gtest.h>
#include <cstring>
#include "cgbitmap.h"
#include "cgoutput.h"
#include "cgwintest.h"
#include "trace.h"

namespace {

using cgwintest::hexOf;

// A DIB: 40-byte header, the colour table (2^bpp entries of B, G, R, 0 for
// 8 bits or less), then bottom-up rows padded to 4 bytes.  Pixel (x, y)
// from the top gets colour index (x + y) % 4 at 8 bits, or the colour
// (R = 10 * x, G = 10 * y, B = 7) at 24 bits.
std::vector<uint8_t> makeDib(int w, int h, int bpp) {
  std::vector<uint8_t> v;
  auto le32 = [&](uint32_t x) {
    // Appends the low byte first, so the buffer has the little-endian layout of a DIB header on a
    // host of either byte order.
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(x >> (8 * i)));
  };
  auto le16 = [&](uint16_t x) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
  };
  le32(40);
  le32((uint32_t)w);
  le32((uint32_t)h);
  le16(1);
  le16((uint16_t)bpp);
  // The six remaining header fields stay zero. Zero in the colours-used field means a full table,
  // which agrees with the 256 entries written below for 8 bits.
  for (int i = 0; i < 6; ++i) le32(0);
  if (bpp == 8) {
    for (int i = 0; i < 256; ++i) {
      v.push_back((uint8_t)(i * 3));   // blue
      v.push_back((uint8_t)(i * 2));   // green
      v.push_back((uint8_t)i);         // red
      v.push_back(0);
    }
  }
  // Rounds a row up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes, of which the last 3 are padding.
  size_t stride = (((size_t)w * (size_t)bpp + 31) / 32) * 4;
  for (int row = 0; row < h; ++row) {
    // Rows are stored from the bottom up: with h = 2 the first stored row is y = 1, the second y =
    // 0.
    int y = h - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < w; ++x) {
      if (bpp == 8) {
        line[(size_t)x] = (uint8_t)((x + y) % 4);
      } else {
        line[(size_t)x * 3] = 7;
        line[(size_t)x * 3 + 1] = (uint8_t)(10 * y);
        line[(size_t)x * 3 + 2] = (uint8_t)(10 * x);
      }
    }
    v.insert(v.end(), line.begin(), line.end());
  }
  return v;
}

// The expected window pixel as 0xFFRRGGBB, taken from the table makeDib writes: (1, 2) has index
// 3, hence red 3, green 6, blue 9, or 0xFF030609.
uint32_t colour8(int x, int y) {
  int i = (x + y) % 4;
  return 0xFF000000u | ((uint32_t)i << 16) | ((uint32_t)(i * 2) << 8) | (uint32_t)(i * 3);
}
// Keep in step with the 24-bit branch of makeDib: (2, 1) gives red 20, green 10, blue 7, or
// 0xFF140A07.
uint32_t colour24(int x, int y) { return 0xFF000000u | ((uint32_t)(10 * x) << 16) | ((uint32_t)(10 * y) << 8) | 7; }

class BmpClient : public cgwintest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    std::vector<uint8_t> cut = makeDib(4, 4, 8);
    // The byte removed belongs to the last pixel row; header and colour table stay whole, so only
    // a check of the pixel size can refuse this bitmap.
    cut.pop_back();  // one byte short
    loadBundle("bitmap 196 " + hexOf(makeDib(4, 2, 8)) + "\n" + "bitmap 3164 " + hexOf(makeDib(3, 3, 24)) + "\n" +
               "bitmap 3167 " + hexOf(makeDib(6, 6, 24)) + "\n" + "bitmap 3168 " + hexOf(cut) + "\n");
    ASSERT_TRUE(ctl.Create("DIfcBmpClient", "", nullptr, 8, 6, 3000));
  }
  // Takes a context of its own, so a check sees what the window holds after the drawing context
  // was released.
  uint32_t at(int x, int y) {
    HDC dc = ctl.GetDC();
    uint32_t p = uiPixel(dc, x, y);
    ctl.ReleaseDC(dc);
    return p;
  }
  int draw(int id) {
    HDC dc = ctl.GetDC();
    int r = ctl.DrawCentered(0, id, &ctl, dc);
    ctl.ReleaseDC(dc);
    return r;
  }
  DIfcBmpClient ctl;
};

TEST_F(BmpClient, EightBitBitmapIsDrawnCentredWithItsPalette) {
  EXPECT_EQ(draw(196), 1);
  EXPECT_TRUE(recorded("palette 256"));
  EXPECT_EQ(countOf("realize 256"), 3u);   // the screen, the window and the memory context
  EXPECT_TRUE(recorded("blt 2 2 4 2"));    // ((8 - 4) / 2, (6 - 2) / 2)
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(2 + x, 2 + y), colour8(x, y)) << x << "," << y;
  EXPECT_EQ(at(1, 2), 0xFFFFFFFFu);   // outside the bitmap: untouched
  EXPECT_EQ(at(6, 3), 0xFFFFFFFFu);
  EXPECT_EQ(ctl.bitmap, nullptr);     // nothing kept between draws
}

TEST_F(BmpClient, TwentyFourBitBitmapHasNoPalette) {
  EXPECT_EQ(draw(3164), 1);
  // Above 8 bits there is no colour table, so neither the making nor the realizing of a palette
  // may be recorded.
  EXPECT_EQ(countOf("palette"), 0u);
  EXPECT_EQ(countOf("realize"), 0u);
  EXPECT_EQ(at(2, 1), colour24(0, 0));   // ((8 - 3) / 2, (6 - 3) / 2) = (2, 1)
  EXPECT_EQ(at(4, 3), colour24(2, 2));
}

TEST_F(BmpClient, LargerBitmapIsCutEvenlyOnBothSides) {
  // A window smaller than the bitmap gives a negative origin: (4 - 6) / 2 = -1 both ways, so
  // window pixel (0, 0) shows bitmap pixel (1, 1).
  CWnd small;
  ASSERT_TRUE(small.Create("plain", "", nullptr, 4, 4, 3001));
  HDC dc = small.GetDC();
  EXPECT_EQ(ctl.DrawCentered(0, 3167, &small, dc), 1);
  EXPECT_TRUE(recorded("blt -1 -1 6 6"));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(uiPixel(dc, x, y), colour24(x + 1, y + 1));
  small.ReleaseDC(dc);
}

TEST_F(BmpClient, DrawAtPlacesTheBitmap) {
  HDC dc = ctl.GetDC();
  EXPECT_EQ(ctl.DrawAt(0, 3164, &ctl, 5, 0, 0, 0, dc), 1);
  ctl.ReleaseDC(dc);
  // Three columns from x = 5 end exactly at the right edge of the 8-pixel window; column 4 must
  // stay white.
  EXPECT_EQ(at(5, 0), colour24(0, 0));
  EXPECT_EQ(at(7, 2), colour24(2, 2));
  EXPECT_EQ(at(4, 0), 0xFFFFFFFFu);
}

TEST_F(BmpClient, MissingOrShortBitmapDrawsNothing) {
  // 999 is not in the bundle, and 3168 is the bitmap cut short in SetUp.
  for (int id : {999, 3168}) {
    SCOPED_TRACE(id);
    uiRecordClear();
    // The result is 1 even when nothing is drawn, so only the record and the pixels can show the
    // difference.
    EXPECT_EQ(draw(id), 1);
    EXPECT_EQ(countOf("blt"), 0u);
    EXPECT_EQ(countOf("dib"), 0u);
  }
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(at(x, y), 0xFFFFFFFFu);
}

TEST_F(BmpClient, FailingGdiCallsDrawNothing) {
  for (const char* call : {"CreateCompatibleDC", "CreateDIBitmap", "FindResource"}) {
    SCOPED_TRACE(call);
    uiRecordClear();
    hostFaultSet(call, ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(draw(196), 1);
    EXPECT_EQ(countOf("blt"), 0u);
    EXPECT_EQ(ctl.bitmap, nullptr);
    // Disarmed in each round, so that a fault left over cannot disturb the next call under test.
    hostFaultClear();
  }
  // A palette that cannot be made: the bitmap is drawn with its own colours.
  uiRecordClear();
  hostFaultSet("CreatePalette", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(draw(196), 1);
  EXPECT_EQ(countOf("realize"), 0u);
  EXPECT_EQ(at(2, 2), colour8(0, 0));
}

TEST_F(BmpClient, CreatableByClassName) {
  cgRegisterBmpClient();
  CWnd* w = uiCreateByClassName("DIfcBmpClient");
  ASSERT_NE(w, nullptr);
  // The cast proves that the factory built the control itself and not a plain window.
  EXPECT_NE(dynamic_cast<DIfcBmpClient*>(w), nullptr);
  delete w;
}

class OutputWindow : public cgwintest::WindowTest {};

TEST_F(OutputWindow, TextsTrimmedLinesAndTheTraceButton) {
  ASSERT_EQ(traceInit(), 0);
  // Tracing is on before the window is built, so the button starts with text 15020 and the first
  // click switches off.
  traceEnable();
  // The window does not own the sink: it is declared first here and outlives the window, which is
  // deleted at the end.
  DcgOutputSink sink;
  DOutputWindow* w = DOutputWindow::cgCreate(&sink);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(recorded("window 3059 modeless"));
  EXPECT_EQ(w->owner, nullptr);
  EXPECT_EQ(w->text, msg(15905));
  EXPECT_EQ(w->GetDlgItem(1778)->text, msg(15020));
  w->AddLine("  \t padded line \r\n");
  w->AddLine("kept");
  EXPECT_EQ(w->GetDlgItem(1777)->items, (std::vector<std::string>{"padded line", "kept"}));

  EXPECT_TRUE(uiDispatch(w, "click 1778"));
  EXPECT_EQ(sink.tracingOn, 0);
  EXPECT_EQ(traceIsEnabled(), 0);
  EXPECT_EQ(w->GetDlgItem(1778)->text, msg(15024));
  EXPECT_TRUE(uiDispatch(w, "click 1778"));
  EXPECT_EQ(sink.tracingOn, 1);
  EXPECT_EQ(traceIsEnabled(), 1);
  EXPECT_EQ(w->GetDlgItem(1778)->text, msg(15020));

  // 1 and 2 are the standard OK and Cancel ids, and 1776 is neither the list nor the button; none
  // of these steps may end the window.
  for (const char* step : {"click 1", "click 2", "click 1776", "enter", "escape", "close"}) {
    SCOPED_TRACE(step);
    uiDispatch(w, step);
    EXPECT_EQ(w->ended, 0);
  }
  // Still on after the second click, so none of the ignored steps reached the trace switch.
  EXPECT_EQ(sink.tracingOn, 1);
  delete w;
  traceTerm();
}

TEST_F(OutputWindow, CreationFailsWithoutItsTemplate) {
  // Without a resource handle template 3059 cannot be found, and cgCreate has to report that as
  // null.
  AfxSetResourceHandle(nullptr);
  DcgOutputSink sink;
  EXPECT_EQ(DOutputWindow::cgCreate(&sink), nullptr);
}

}  // namespace
