// The options files as the set-up program edits them.
//
// DcgOptionFile holds an options file as its list of lines, exactly as
// read (any length, comments, blank lines and line ends kept), and changes
// only the lines of the options it is asked about: a rewritten line keeps
// its leading blanks and tabs and a trailing comment that begins with "*".
// Option words are found by the option-name table's abbreviation rule; of
// several lines of one option the last counts, for NODENAME the first.
//
// DcgOptionDocument lets the option processor parse the files into a
// private option object, turns the block into a settings record for the
// wizard (keeping an untouched baseline), and writes the entries that
// differ from the baseline back into the line lists and the files.
//
// Operations answer 1 for success and 0 for failure.  A file is written
// into a temporary file beside it ("<name>.cgw") and then moved over the
// original, so a failed write leaves the original as it was.
#pragma once
#include <cstdint>
#include <cstdio>
#include "cgsettings.h"
#include "optblock.h"

struct optErrObj;
struct psqObj;

#define CG_PATH_SIZE 1281

struct DcgOptionLine {
  DcgOptionLine* next;
  char* text;      // bxmem; null: the line is dropped when written
  int32_t length;  // bytes of text as read (a NUL byte of the file stays)
};

class DcgOptionFile {
 public:
  explicit DcgOptionFile(::optionObject* obj);
  virtual ~DcgOptionFile();
  // Opens the file in the mode (fopen modes) and notes the path opened.
  virtual FILE* cgOpen(const char* mode) = 0;

  // Reads the file into the line list (the stream stays open until
  // cgClear): 1, or 0 without an option object or mode, when the file
  // cannot be opened or memory runs out (the list is then empty).
  int cgRead(const char* mode);
  // Writes every line that has a text back to the file last opened.
  int cgWrite();
  // Closes the stream and frees every line.
  void cgClear();

  // The line of the option the word names, or null; *isOption tells
  // whether the word names an option at all.
  DcgOptionLine* cgFindOption(const char* word, int* isOption);
  // Rewrites the option's line with text, or appends text when the file
  // has none.  "NODENAME ", "TRACEFILE " and "TRACEFLAGS " delete the
  // option's line instead.  Other texts must pass the option processor's
  // line check.
  int cgSetOption(const char* text);
  // Deletes every line of the option the word names.
  void cgRemoveOption(const char* word);
  // Appends a copy of text, whose first word must not be empty or a comment.
  int cgAppendLine(const char* text);

  // Server stanzas of the system options file: a SERVERNAME line naming the
  // server up to the next SERVERNAME line.
  DcgOptionLine* cgFindStanza(const char* server);
  DcgOptionLine* cgFindStanzaOption(const char* server, const char* word);
  int cgSetStanzaOption(const char* server, const char* text);
  int cgAddStanzaLine(const char* server, const char* text);

  // Clears the text of every include/exclude statement line; the first of
  // them, or null when there was none.
  DcgOptionLine* cgRemoveInclExcl();
  // Inserts copies of the list's texts after pos (after the last line when
  // pos is null; into an empty file they are appended).
  int cgInsertLines(DcgOptionLine* pos, const optListNode* list);

  DcgOptionFile(const DcgOptionFile&) = delete;
  DcgOptionFile& operator=(const DcgOptionFile&) = delete;

  FILE* file;
  DcgOptionLine* head;
  DcgOptionLine* tail;
  int count;
  char lastOpenedPath[CG_PATH_SIZE];
  DcgOptionLine* cursor;
  ::optionObject* optionObject;

 protected:
  void noteOpened(const char* path);

 private:
  // 0 when the text may be set; else 0 is returned by the caller.
  int checkSetText(const char* text, int* deletion, unsigned* id);
  int lineIsOption(const DcgOptionLine* line, unsigned id) const;
  DcgOptionLine* newLine(const char* text, size_t length = (size_t)-1);
  int rewrite(DcgOptionLine* line, const char* text);
  DcgOptionLine* stanzaEnd(DcgOptionLine* stanza) const;
  int insertAfter(DcgOptionLine* pos, const char* text);
  int appendRaw(const char* text);
  optNameTable* table() const;
  DcgOptionLine* openTail_ = nullptr;  // a last line read without its line feed
};

class DcgUserOptionFile : public DcgOptionFile {
 public:
  explicit DcgUserOptionFile(::optionObject* obj) : DcgOptionFile(obj) { fileName[0] = '\0'; }
  // The user options file by fileName, or the option object's default
  // search when it is empty.
  FILE* cgOpen(const char* mode) override;
  char fileName[CG_PATH_SIZE];
};

class DcgSystemOptionFile : public DcgOptionFile {
 public:
  explicit DcgSystemOptionFile(::optionObject* obj) : DcgOptionFile(obj) {}
  // "bxm.sys" in the client directory.
  FILE* cgOpen(const char* mode) override;
};

class DcgOptionDocument {
 public:
  // The private option object takes the client type of obj; the user file
  // is the one named by obj's options-file path.  With follow, obj gets the
  // freshly parsed block after every write.
  DcgOptionDocument(int withSystemFile, ::optionObject* obj, int follow);
  virtual ~DcgOptionDocument();

  // Reads the options files into the private option object (source
  // editor): its block, or null with the details in err.
  optionBlock* cgParseFiles(optErrObj* err);
  // A new settings record from the files (free it with cgFreeSettings),
  // or null.
  DcgOptionSettings* cgReadSettings(optErrObj* err);
  // Writes every setting that differs from the baseline into the files.
  int cgWriteSettings(DcgOptionSettings* settings);

  // The writer's steps.
  int cgWriteLine(DcgOptionSettings* settings, uint8_t flags, const char* text);
  int cgWriteText(DcgOptionSettings* settings, const char* name, const char* text, char* baseText,
                  uint8_t flags, int size, int quote);
  void cgDeleteOption(uint8_t flags, const char* name, int always);
  int cgAddLine(DcgOptionSettings* settings, uint8_t flags, const char* text);
  int cgWriteWordList(DcgOptionSettings* settings, const char* name, uint8_t flags, const char* text);

  DcgOptionDocument(const DcgOptionDocument&) = delete;
  DcgOptionDocument& operator=(const DcgOptionDocument&) = delete;

  DcgUserOptionFile* userFile;
  DcgSystemOptionFile* systemFile;
  ::optionObject* optionObject;  // private, owned
  ::optionObject* sourceOption;  // follows the writes, or null
  ::optionObject* givenOption;   // the caller's object (its server-forced marks count)
  DcgOptionSettings* baseline;
  int32_t withSystemFile;
  // The session's policy set, whose class names the settings carry; may
  // be null.
  psqObj* policy;

 private:
  uint8_t flagsFor(unsigned optId) const;
  int fillSettings(DcgOptionSettings* s, optionBlock* b);
  const char* nameOf(unsigned optId) const;
  int writeAll(DcgOptionSettings* s, DcgOptionSettings* base);
  int writeGroups1(DcgOptionSettings* s, DcgOptionSettings* base);
  int writeGroups2(DcgOptionSettings* s, DcgOptionSettings* base);
  int writeGroups3(DcgOptionSettings* s, DcgOptionSettings* base);
  int writeInclExcl(DcgOptionSettings* s, DcgOptionSettings* base, int changed);
  int writeDomain(DcgOptionSettings* s, DcgOptionSettings* base);
  int writeSchedCmd(DcgOptionSettings* s, cgSchedCmd& cmd, cgSchedCmd& baseCmd, unsigned waitId, unsigned noWaitId);
  int followWrite();
};

// A document, or null when its private option object cannot be made.
DcgOptionDocument* new_DcgOptionDocument(int withSystemFile, ::optionObject* obj, int follow);
