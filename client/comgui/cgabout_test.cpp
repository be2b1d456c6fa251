// The splash and the about box on the program's own bundle: placement,
// texts and fonts, the bitmap drawn centred in the frame, the white text
// background, the click that closes, and the remote session without a
// window.
#include "cgabout.h"
#include <fstream>
#include <sstream>
#include "cgsetup.h"
#include "cgwintest.h"

#ifndef ORVA_BUNDLE
#error ORVA_BUNDLE must name the language bundle of the program
#endif

namespace {

class About : public cgwintest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    std::ifstream in(ORVA_BUNDLE, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    HANDLE f = CreateFileA("C:\\bxc30enu.dll", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, all.str().data(), (DWORD)all.str().size(), &put, nullptr));
    CloseHandle(f);
    program_ = uiLoadBundle("C:\\bxc30enu.dll");
    ASSERT_NE(program_, nullptr);
    AfxSetResourceHandle(program_);
    uiRecordClear();
  }
  void TearDown() override {
    uiSetRemoteSession(0);
    uiReset();
    uiFreeBundle(program_);
    WindowTest::TearDown();
  }
  HINSTANCE program_ = nullptr;
};

TEST_F(About, TheSplashIsPlacedFilledAndClosed) {
  DAboutDialog* s = DAboutDialog::cgCreateSplash();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(recorded("window 100 modeless"));
  for (const char* m : {"move 2369 16 200 475 80", "move 2370 16 237 475 40", "move 2371 16 268 475 20",
                        "move 2373 16 285 475 40", "move 2372 16 330 475 40", "move 1348 180 340 210 15"})
    EXPECT_TRUE(recorded(m)) << m;
  // The frame is 330 x 250 dialog units: the dialog takes its size and is
  // centred on the 640 x 480 desktop.
  EXPECT_EQ(s->width, 495);
  EXPECT_EQ(s->height, 406);
  EXPECT_TRUE(recorded("centre 100 72 37"));
  EXPECT_TRUE(recorded("bitmap 3164"));
  EXPECT_FALSE(recorded("text 2369 " + msg(15751)));   // the splash fills its texts later
  s->SetStatusText("Initializing...");
  EXPECT_TRUE(recorded("text 1348 Initializing..."));
  s->ShowTexts();
  EXPECT_TRUE(recorded("text 2369 " + msg(15751)));
  EXPECT_TRUE(recorded("text 2370 " + msg(15752)));
  EXPECT_TRUE(recorded("font |36|500|0|0|16"));
  EXPECT_TRUE(recorded("font |30|500|1|0|16"));
  EXPECT_TRUE(recorded("font |10|400|1|0|16"));
  EXPECT_EQ(countOf("font |10|"), 1u);   // one small font for both blocks
  EXPECT_EQ(s->GetDlgItem(2373)->GetFont(), s->GetDlgItem(2372)->GetFont());
  // The bitmap is drawn centred in the frame: its top-left pixel (the last
  // row of the bottom-up DIB, index (0 + 15 * 7) & 255) at (231, 195).
  CWnd* frame = s->GetDlgItem(1346);
  HDC dc = frame->GetDC();
  const int i = 15 * 7 & 255;
  const uint32_t want = 0xFF000000u | (uint32_t)(255 - i) << 16 | (uint32_t)((i * 3 + 7) & 255) << 8 | (uint32_t)(i * 7 & 255);
  EXPECT_EQ(uiPixel(dc, 231, 195), want);
  EXPECT_EQ(uiPixel(dc, 230, 195), 0xFFF0F0F0u);
  frame->ReleaseDC(dc);
  EXPECT_EQ(s->CloseSplash(), 1);   // the object goes with its window
  EXPECT_TRUE(recorded("destroy 100"));
}

TEST_F(About, ARemoteSessionMakesNoWindow) {
  uiSetRemoteSession(1);
  DAboutDialog* s = DAboutDialog::cgCreateSplash();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->remote);
  s->SetStatusText("x");
  s->ShowTexts();
  EXPECT_EQ(s->CloseSplash(), 1);
  delete s;
  EXPECT_EQ(countOf("window "), 0u);
  EXPECT_EQ(countOf("text "), 0u);
  EXPECT_EQ(countOf("destroy "), 0u);
}

TEST_F(About, TheAboutBoxFillsItselfAndClosesOnAClick) {
  {
    DAboutDialog d(1);
    uiScriptPush("enter");
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_TRUE(recorded("text 2369 " + msg(15751)));
    EXPECT_TRUE(recorded("bitmap 196"));
  }
  DAboutDialog d(1);
  ASSERT_TRUE(d.Create(100));
  EXPECT_NE(d.picture, nullptr);
  d.OnLButtonDown();
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.result, IDOK);
  // Texts black on white; other controls the default.
  HDC dc = d.GetDC();
  EXPECT_EQ(d.OnCtlColor(dc, d.GetDlgItem(2371), CTLCOLOR_STATIC), (HBRUSH)GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(d.OnCtlColor(dc, d.GetDlgItem(1348), CTLCOLOR_STATIC), (HBRUSH)GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(d.OnCtlColor(dc, d.GetDlgItem(1), CTLCOLOR_BTN), nullptr);
  d.ReleaseDC(dc);
  uiRecordClear();
  d.OnSize();
  EXPECT_TRUE(recorded("invalidate 2369 1"));
  EXPECT_TRUE(recorded("invalidate 1346 1"));
  EXPECT_TRUE(recorded("update 0"));
}

}  // namespace
