// mtprobe's start-up, command line, main menu, settings screen and manual
// test menu.
//
// Exit codes are 8 bits on Linux: the run results -1, -2 and -3 reach the
// calling shell as 255, 254 and 253.  A batch file that cannot be opened
// ends the program with -2 (254), not 0.  The end of the console's input
// leaves a menu as its exit selection would, so a script cannot hang it.
#include <stdlib.h>
#include <string.h>
#include <string>
#include "gp.h"

namespace {

// Reads one console line into gp's console line (line end dropped); false at
// the end of the input.
bool readLine() {
  // Clearing first matters at the end of the input: fgets then leaves the buffer untouched, and
  // callers that ignore the false would act on the previous answer again.
  memset(gp->consoleLine, 0, sizeof gp->consoleLine);
  if (!fgets(gp->consoleLine, sizeof gp->consoleLine, stdin)) return false;
  size_t n = strcspn(gp->consoleLine, "\r\n");
  // A terminator at index 255 means fgets filled the buffer before it met a line end, and the rest
  // would be taken as the answer to the next question. A line of 254 characters has its line end
  // at index 254 and is already read in full, so nothing more is dropped.
  if (gp->consoleLine[n] == 0 && n == sizeof gp->consoleLine - 1) {
    // A longer line: the rest is read and dropped.
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
  }
  gp->consoleLine[n] = 0;
  return true;
}

// The ok flag tells the end of the input from a typed 0; the number alone is 0 for both, as it is
// for text that does not start with a number. Both menus pass the flag for their selection, while
// the follow-up questions take the 0.
int readNumber(bool* ok = nullptr) {
  bool got = readLine();
  if (ok) *ok = got;
  return atoi(gp->consoleLine);
}

// The name fields in gp hold 200 bytes, so 199 characters and the terminator fit. A longer value
// leaves the field as it was, and only the result tells the caller so.
bool copyName(char* field, const char* value) {
  if (strlen(value) > 199) return false;
  strcpy(field, value);
  return true;
}

}  // namespace

void settings() {
  // These two escape sequences clear the terminal and put the cursor at the top left, so each turn
  // of the manual menu starts on a fresh page.
  printf("\33[2J");
  printf("\33[H");
  printf("Variable settings\n");
  printf("=================\n");
  if (gp->specialFile[0]) printf("special file: %s \n", gp->specialFile);
  printf("gp->fd=%d  block size=%d  block count=%d\n", gp->fd, gBlockSize, gBlockCount);
  printf("block id=");
  for (unsigned char b : gBlockId) printf(" 0x%.2x", b);
  printf("\n");
  if (gp->bufferOverride) printf("buffer address %x \n", gp->bufferAddress);
  printf("return_error_when_fail %d  exit_on_unexpected_result %d\n\n", gp->returnErrorWhenFail,
         gp->exitOnUnexpectedResult);
}

// Most selections are turned into one statement of the batch language, which process runs with its
// output on stdout. Selections 1 and 8 store their input directly and build no statement; 3 and 4
// do both.
void manual_test_menu() {
  static const char* const kMenu[] = {
      "manual test menu:\n",
      "=================\n",
      "  1: set device special file         2: display symbols\n",
      "  3: set block size                  4: set byte/block count\n",
      "  5: set return error when fail      6: set product id \n",
      "  7: set exit on unexpected result   8: set block id   \n",
      "\n",
      " 20: open                           21: close          \n",
      " 22: read                           23: write          \n",
      " 30: ioctl write filemark(s)        31: ioctl rewind   \n",
      " 32: ioctl forward filemark(s)      33: ioctl eject    \n",
      " 34: ioctl reverse filemark(s)      35: ioctl erase    \n",
      " 36: ioctl return_error             37: ioctl inquiry  \n",
      " 38: ioctl forward record(s)        39: ioctl flush    \n",
      " 40: ioctl reverse record(s)        41: ioctl load     \n",
      " 43: ioctl set mode \n",
      " 44: ioctl read block id            45: ioctl locate block id \n",
      " 46: ioctl get device information   47: ioctl retension\n",
      " 48: ioctl get medium information  \n",
      " 53: ioctl space EOD               \n",
      " 60: display block                  61: dump blocks \n",
      "\n",
      " 70: system command              \n",
      " 99: return to main menu\n\n",
  };
  // Statements without a question.
  static const struct {
    int sel;
    const char* stmt;
  } kPlain[] = {
      {2, "symbols"},
      {21, "command close result rc != -1"},
      {31, "command rewind result rc != -1"},
      {33, "command eject result rc != -1"},
      {35, "command erase result rc != -1"},
      {36, "command return_error result rc != -1"},
      {37, "command inquiry result rc != -1"},
      {39, "command flush result rc != -1"},
      {41, "command load result rc != -1"},
      {44, "command read_block_id result rc != -1"},
      {45, "command locate_block_id result rc != -1"},
      {46, "command device_info result rc != -1"},
      {47, "command retension result rc != -1"},
      {48, "command medium_info result rc != -1"},
      {53, "command space_eod result rc != -1"},
      {60, "command display_block result rc != -1"},
  };
  // Statements with a count that run only for a count above 0.
  static const struct {
    int sel;
    const char* prompt;
    // This text is the printf format for the count, so each row needs exactly one %d. Rows 52, 54
    // and 55 can be selected although the menu text does not list them.
    const char* stmt;
  } kCounted[] = {
      {30, "Enter number of marks to write or 0 to skip: ", "command write_filemark %d result rc != -1"},
      {32, "Enter number of filemarks to forward or 0 to skip: ", "command forward_filemark %d result rc != -1"},
      {34, "Enter number of filemarks to reverse or 0 to skip: ", "command reverse_filemark %d result rc != -1"},
      {38, "Enter number of records to forward or 0 to skip: ", "command forward_record %d result rc != -1"},
      {40, "Enter number of records to reverse or 0 to skip: ", "command reverse_record %d result rc != -1"},
      {52, "Enter number of marks to write or 0 to skip: ", "command write_setmark %d result rc != -1"},
      {54, "Enter number of setmarks to forward or 0 to skip: ", "command forward_setmark %d result rc != -1"},
      {55, "Enter number of setmarks to reverse or 0 to skip: ", "command reverse_setmark %d result rc != -1"},
      {61, "Enter number of blocks to dump: ", "command dump_blocks records = %d result rc != -1"},
  };
  for (;;) {
    settings();
    for (const char* l : kMenu) printf("%s", l);
    printf("enter selection: ");
    bool ok = true;
    int sel = readNumber(&ok);
    if (!ok) return;
    // Taken before the follow-up questions, so the elapsed time printed below includes the time
    // spent answering them. It counts whole seconds.
    time_t start = time(nullptr);
    if (sel == 99) return;
    // Stays empty when there is nothing to run; the check before process relies on that.
    char stmt[256] = {};
    bool known = true;
    bool plain = false;
    for (const auto& p : kPlain)
      if (p.sel == sel) {
        snprintf(stmt, sizeof stmt, "%s", p.stmt);
        plain = true;
      }
    bool counted = false;
    for (const auto& c : kCounted) {
      if (c.sel != sel) continue;
      counted = true;
      printf("%s", c.prompt);
      int n = readNumber();
      // A count of 0, a negative one or text without a number leaves the statement empty, so the
      // tape is not moved or written.
      if (n > 0) snprintf(stmt, sizeof stmt, c.stmt, n);
    }
    if (!plain && !counted) {
      switch (sel) {
        case 1:
          printf("Enter device special file name: ");
          readLine();
          // A name of 200 or more characters is refused: the earlier name and dGiven then stay as
          // they were.
          if (copyName(gp->specialFile, gp->consoleLine)) gp->dGiven = 1;
          break;
        case 3: {
          printf("Enter block size: ");
          int v = readNumber();
          gBlockSize = v;
          snprintf(stmt, sizeof stmt, "set block_size = %d", v);
          break;
        }
        case 4: {
          printf("Enter byte/block count: ");
          int v = readNumber();
          gBlockCount = v;
          snprintf(stmt, sizeof stmt, "set block_count = %d", v);
          break;
        }
        case 5:
          printf("Return error when fail (0) no (1) yes : ");
          snprintf(stmt, sizeof stmt, "set return_error_when_fail = %d", readNumber());
          break;
        case 6:
          printf("Enter product id: ");
          readLine();
          snprintf(stmt, sizeof stmt, "set product_id = %s", gp->consoleLine);
          break;
        case 7:
          printf("Exit on unexpected result (0) no (1) yes : ");
          snprintf(stmt, sizeof stmt, "set exit_on_unexpected_result = %d", readNumber());
          break;
        case 8:
          // The id is entered one byte at a time, first byte first, and each answer needs two
          // lower-case hex digits. An answer stoh rejects stores 0 for that byte, and the loop
          // goes on to the next.
          for (int i = 0; i < 8; ++i) {
            printf("Enter block id [%d] of 0-7 in hex (00-ff): ", i);
            readLine();
            gBlockId[i] = (unsigned char)stoh(gp->consoleLine);
          }
          break;
        case 20: {
          printf("Enter open mode (1) RW (2) RO: ");
          readLine();
          // With a device name set, the statement carries $D and not the name itself; otherwise it
          // names /dev/mt.
          const char* dev = gp->specialFile[0] ? "$D" : "/dev/mt";
          // Only the first character of the answer counts, and anything but 1 or 2 leaves the
          // statement empty, so no open is tried. Success is rc >= 0 here because an open yields a
          // descriptor.
          if (gp->consoleLine[0] == '1') snprintf(stmt, sizeof stmt, "command open %s RW result rc >= 0", dev);
          if (gp->consoleLine[0] == '2') snprintf(stmt, sizeof stmt, "command open %s RO result rc >= 0", dev);
          break;
        }
        case 22:
          // The expected result is the full transfer in bytes: with a block count of 4 and a block
          // size of 512 the statement ends in "rc == 2048", so a short read does not match.
          snprintf(stmt, sizeof stmt, "command read result rc == %d", gBlockCount * gBlockSize);
          break;
        case 23:
          snprintf(stmt, sizeof stmt, "command write result rc == %d", gBlockCount * gBlockSize);
          break;
        case 43:
          printf("Block size: ");
          snprintf(stmt, sizeof stmt, "command set_mode block_size = %d result rc != -1", readNumber());
          break;
        case 70:
          printf("Enter command to execute: ");
          readLine();
          snprintf(stmt, sizeof stmt, "system %s", gp->consoleLine);
          break;
        default:
          known = false;
      }
    }
    if (!known) {
      printf("Unrecognized selection! \n");
      // Goes straight back to the menu, without the elapsed time or the wait for return.
      continue;
    }
    if (stmt[0]) process(stmt, stdout);
    printf("Total elapsed time in seconds = %8.2f \n", (double)(long long)difftime(time(nullptr), start));
    printf("Return to continue: ");
    if (!readLine()) return;
  }
}

int mtprobeMain(int argc, char** argv) {
  // Prompts end without a line end, so an unbuffered stdout is what makes them show before the
  // program waits for input. The call has to come before the first output to the stream.
  setvbuf(stdout, nullptr, _IONBF, 0);
  srand((unsigned)time(nullptr));
  // Must run before the options are read, since they are stored in the record it makes.
  gpInit();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Only the letter after the dash is looked at, so "-trace" works like "-t". An argument
    // without a dash gives 0 and ends in the usage text.
    char opt = a[0] == '-' ? a[1] : 0;
    if (opt == 'f' || opt == 'o' || opt == 'd') {
      if (i + 1 >= argc) {
        printf("Invalid syntax, file name missing after -%c option \n", opt);
        return -2;
      }
      char* field = opt == 'f' ? gp->batchInputFile : opt == 'o' ? gp->batchOutputFile : gp->specialFile;
      // The value is always the next argument, even one that starts with a dash; the increment
      // keeps the loop from reading it as an option.
      if (!copyName(field, argv[++i])) {
        // A name longer than its field is not cut into another file's name.
        printf("Invalid syntax, file name too long after -%c option \n", opt);
        return -2;
      }
      (opt == 'f' ? gp->fGiven : opt == 'o' ? gp->oGiven : gp->dGiven) = 1;
    } else if (opt == 't') {
      gp->trace = 1;
    } else {
      printf("Invalid syntax, '%s' is unrecognized. \n", a);
      printf("Usage: \n");
      printf("  mtprobe <-f batch-input-file> <-o batch-output-file> <-d special-file>\n");
      printf(" \n");
      return -2;
    }
  }
  // Only -f starts a batch run without the menu. With -o or -d alone the names are stored and the
  // main menu still opens.
  if (gp->fGiven) {
    batch_test_menu();
    // The run result becomes the exit code only on this path; a batch run chosen from the menu is
    // followed by the menu again, which exits with 0.
    return gp->runResult;
  }
  for (;;) {
    printf("\nMain Menu:\n");
    printf("==========\n\n");
    printf("  1: Manual test         \n");
    printf("  2: Batch  test         \n");
    printf("  9: Exit mtprobe        \n\n");
    printf("Enter selection: ");
    bool ok = true;
    int sel = readNumber(&ok);
    if (!ok) return 0;
    if (sel == 1) {
      manual_test_menu();
    } else if (sel == 2) {
      batch_test_menu();
    } else if (sel == 9) {
      printf("exiting mtprobe\n");
      return 0;
    } else {
      printf("invalid input, return to continue\n");
      if (!readLine()) return 0;
    }
  }
}
