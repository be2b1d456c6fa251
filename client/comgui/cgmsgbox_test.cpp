// The program's message boxes: what the window layer is asked to show for
// each kind, what each button answers, the size limit and the captions.
#include "cgtest.h"

namespace {

using cgtest::boxes;
using cgtest::answers;

class MsgBox : public cgtest::CgTest {};

// An error box gives 1 even when it is answered with Cancel, because its one button leaves no
// choice to report. Only the two-button kinds turn the second button into 0.
TEST_F(MsgBox, EachKindHasItsIconButtonsAndAnswers) {
  struct Case {
    int kind;
    unsigned style;  // without the task-modal bit
    int button;
    int result;
  } cases[] = {
      {CG_BOX_ERROR, CG_MB_ICONERROR | CG_MB_OK, CG_ID_OK, 1},
      {CG_BOX_ERROR, CG_MB_ICONERROR | CG_MB_OK, CG_ID_CANCEL, 1},
      {CG_BOX_RETRY, CG_MB_ICONQUESTION | CG_MB_RETRYCANCEL, CG_ID_RETRY, 1},
      {CG_BOX_RETRY, CG_MB_ICONQUESTION | CG_MB_RETRYCANCEL, CG_ID_CANCEL, 0},
      {CG_BOX_INFO, CG_MB_ICONINFORMATION | CG_MB_OK, CG_ID_OK, 1},
      {CG_BOX_YESNO, CG_MB_ICONQUESTION | CG_MB_YESNO, CG_ID_YES, 1},
      {CG_BOX_YESNO, CG_MB_ICONQUESTION | CG_MB_YESNO, CG_ID_NO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " button " + std::to_string(c.button));
    // Emptied for each case, so the size check below counts this case's box alone.
    boxes().clear();
    answers() = {c.button};
    EXPECT_EQ(cgMessageBox("text", c.kind, "cap"), c.result);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].style, c.style | CG_MB_TASKMODAL);
    EXPECT_EQ(boxes()[0].caption, "cap");
    EXPECT_EQ(boxes()[0].text, "text");
  }
}

// 0 and 5 lie just outside the valid kinds 1 to 4.
TEST_F(MsgBox, AnUnknownKindShowsNothing) {
  for (int kind : {0, 5, -1}) {
    EXPECT_EQ(cgMessageBox("text", kind, nullptr), 0);
  }
  EXPECT_TRUE(boxes().empty());
}

TEST_F(MsgBox, TextsOverTheLimitAreNotShown) {
  std::string atLimit(CG_BOX_MAX_TEXT, 'a');
  EXPECT_EQ(cgMessageBox(atLimit.c_str(), CG_BOX_INFO, "c"), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text.size(), 3584u);
  // One byte over: 3584 bytes are shown and 3585 are not. The count staying at 1 proves that the 0
  // came from the limit and not from a button.
  std::string over(CG_BOX_MAX_TEXT + 1, 'a');
  EXPECT_EQ(cgMessageBox(over.c_str(), CG_BOX_INFO, "c"), 0);
  EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(MsgBox, WithoutACaptionTheProgramsDefaultIsUsed) {
  cgMessageBox("x", CG_BOX_ERROR, nullptr);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].caption, cgtest::msg(15322));
  // Without this check the comparison above would also pass if the catalogue gave an empty text
  // both times.
  EXPECT_NE(boxes()[0].caption, "");
}

TEST_F(MsgBox, ACatalogueMessageIsShownWithoutInserts) {
  // A box that is not shown gives 0 as well, so the size check below is needed to prove that No
  // was the cause.
  answers() = {CG_ID_NO};
  EXPECT_EQ(cgMessageBoxMsg(1030, CG_BOX_YESNO, "cap"), 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "VQS1030E Not enough memory.\n");
}

TEST_F(MsgBox, CatalogueOutputBecomesBoxesWithTheirCaptions) {
  cgShowInfoText("an information");
  cgShowErrorText("VQS1030E an error");
  cgShowErrorText("VQS0113E no repository");
  cgShowErrorText("VQS0101E bad control record");
  ASSERT_EQ(boxes().size(), 4u);
  const std::string caption = cgtest::msg(15640);
  EXPECT_EQ(boxes()[0].style, CG_MB_ICONINFORMATION | CG_MB_OK | CG_MB_TASKMODAL);
  EXPECT_EQ(boxes()[0].caption, caption);
  EXPECT_EQ(boxes()[1].style, CG_MB_ICONERROR | CG_MB_OK | CG_MB_TASKMODAL);
  EXPECT_EQ(boxes()[1].caption, caption);
  EXPECT_EQ(boxes()[2].caption, "Backup/Archive Client");
  EXPECT_EQ(boxes()[3].caption, "Backup/Archive Client");
  // The message number picks the caption but stays in the text shown.
  EXPECT_EQ(boxes()[3].text, "VQS0101E bad control record");
}

TEST_F(MsgBox, TheDefaultDisplayRecordsAndAnswersTheFirstButton) {
  // Takes the fixture's display away, so the boxes below land in the recorder and not in boxes().
  cgSetBoxDisplay(nullptr);
  cgClearRecordedBoxes();
  // Yes is the first button here and Retry in the next box, so both give 1 without a prepared
  // answer.
  EXPECT_EQ(cgMessageBox("q", CG_BOX_YESNO, "c"), 1);
  EXPECT_EQ(cgMessageBox("r", CG_BOX_RETRY, "c"), 1);
  std::vector<cgRecordedBox> got = cgRecordedBoxes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "q");
  EXPECT_EQ(got[1].style, CG_MB_ICONQUESTION | CG_MB_RETRYCANCEL | CG_MB_TASKMODAL);
  cgClearRecordedBoxes();
}

}  // namespace
