// The set-up program's prompt callback and its dialogs.  The session code
// hands a prompt type and its record (prompt.h); the callback opens a modal
// dialog for the types that need input, a box for the notices, and writes
// the entries back into the record's buffers, never past their sizes.
// Answers: 0 confirmed (or nothing to ask), 101 cancelled.
//
// Sizes: the identity record's buffers (types 1, 9, 10, 11) hold their
// capacity in bytes, so a field takes capacity - 1 characters; password
// buffers (types 2 to 5) hold capacity + 1 bytes, so a field takes
// capacity characters.  Password fields are typed hidden (the templates
// carry the password style).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>
#include "win/winui.h"

// Help contexts of a dialog's controls, in the order added.
class DHelpMap {
 public:
  virtual ~DHelpMap();
  // true when the id is already there (nothing is added then).
  bool Add(int ctrlId, uint32_t context);
  bool Lookup(int ctrlId, uint32_t* context) const;
  void Clear();
  // The count, then each pair's id and context, 32 bits each.
  void Serialize(CArchive& ar);
  std::vector<std::pair<int32_t, uint32_t>> pairs;
};

#define CG_HELP_BASE 0x80000000u

// The prompt callback (prompt types 1 to 11).
int cgPromptCallback(int type, void* record);

// A prompt dialog: the help map, F1 and the help button.
class DPromptDialog : public CDialog {
 public:
  DPromptDialog(UINT templateId, int helpButton, bool withMap);
  ~DPromptDialog() override;
  BOOL OnHelpInfo(int ctrlId) override;
  BOOL OnCommand(int ctrlId) override;

  DHelpMap* helpMap;   // owned; null for a dialog without one
  int helpButtonId;

 protected:
  void addField(int id) { helpMap->Add(id, CG_HELP_BASE + (uint32_t)id); }
  void setMsg(int id, int msgNum);
  void setField(int id, const char* text, int limit);
  // The field's text, cut to size - 1 bytes.
  void readField(int id, char* out, int size);
  void setHeading(int id, int msgNum);
  // Focus on the field with its text selected.
  void focusSelect(int id);
};

class DLogonDialog : public DPromptDialog {
 public:
  DLogonDialog(char* user, int userSize, char* password, int passwordSize, int wantPassword, int labelMode);
  BOOL OnInitDialog() override;
  void OnOK() override;
  char* user;
  int userSize;
  char* password;
  int passwordSize;
  int wantPassword;
  int labelMode;
};

class DPasswordChangeDialog : public DPromptDialog {
 public:
  DPasswordChangeDialog(int mode, const char* shown, char* oldPw, char* newPw, int capacity, int labelMode);
  BOOL OnInitDialog() override;
  void OnOK() override;
  int mode;
  const char* shown;
  char* oldPw;
  char* newPw;
  int capacity;
  int labelMode;
};

class DPasswordDialog : public DPromptDialog {
 public:
  DPasswordDialog(const char* shown, char* password, int capacity, int labelMode);
  BOOL OnInitDialog() override;
  void OnOK() override;
  const char* shown;
  char* password;
  int capacity;
  int labelMode;
};

class DConfirmedEntryDialog : public DPromptDialog {
 public:
  DConfirmedEntryDialog(const char* shown, char* first, int firstCapacity, char* second, int secondCapacity);
  BOOL OnInitDialog() override;
  void OnOK() override;
  const char* shown;
  char* first;
  int firstCapacity;
  char* second;
  int secondCapacity;
};

class DInfoDialog : public DPromptDialog {
 public:
  explicit DInfoDialog(const char* const texts[9]);
  BOOL OnInitDialog() override;
  const char* texts[9];
};

class DExtendedLogonDialog : public DPromptDialog {
 public:
  DExtendedLogonDialog(char* a, int aSize, char* b, int bSize, char* password, int passwordSize, int wantPassword,
                       int labelMode);
  BOOL OnInitDialog() override;
  void OnOK() override;
  char* a;
  int aSize;
  char* b;
  int bSize;
  char* password;
  int passwordSize;
  int wantPassword;
  int labelMode;
};
