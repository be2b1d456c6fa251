// The server's option set.
#include "srvopt.h"
#include <cstdio>
#include <cstring>
#include "byteorder.h"
#include "optblock.h"
#include "optvalues.h"
#include "srvseam.h"
#include "trace.h"

namespace {

// Values the user set by hand: options file, command line or editor.
constexpr uint8_t kUserSources = OPT_SRC_FILE | OPT_SRC_APPL | OPT_SRC_EDITOR;

// A NUL is not blank, so the loops that skip blanks stop at the end of the text without a check of
// their own.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int optIsInclExclOption(uint16_t optId) {
  // OPT_INCLEXCL is not among the cases. ConvertInclExcl relies on that to accept only the
  // concrete statements as the first word of such a text.
  switch (optId) {
    case OPT_EXCLUDE:
    case OPT_EXCLUDE_BACKUP:
    case OPT_EXCLUDE_DIR:
    case OPT_EXCLUDE_FILE:
    case OPT_EXCLUDE_FILE_BACKUP:
    case OPT_EXCLUDE_FILE_SPACEMGMT:
    case OPT_EXCLUDE_FS:
    case OPT_EXCLUDE_SPACEMGMT:
    case OPT_INCLUDE:
    case OPT_INCLUDE_FILE:
    case OPT_INCLUDE_ARCHIVE:
    case OPT_INCLUDE_BACKUP:
    case OPT_INCLUDE_IMAGE:
    case OPT_EXCLUDE_ARCHIVE:
    case OPT_EXCLUDE_IMAGE:
    case OPT_INCLUDE_ENCRYPTION:
    case OPT_EXCLUDE_ENCRYPTION:
      return 1;
  }
  return 0;
}

// For these options a server value joins those already there instead of replacing them. That is
// why optApplyServerOption lets them past both the table's override mark and the user's own
// setting.
int optIsAdditiveOption(optionObject*, uint16_t optId) {
  if (optId == OPT_DOMAIN || optId == OPT_QUIET || optId == OPT_VERBOSE) return 1;
  return optIsInclExclOption(optId);
}

// Turns the general INCLEXCL item into the option named by the first word of its text and removes
// that word in place. "include  C:\A\*" returns OPT_INCLUDE and leaves "C:\A\*". Other items pass
// unchanged; 0 tells the caller to skip the record.
uint16_t ConvertInclExcl(uint16_t itemId, char* text) {
  if (itemId != OPT_INCLEXCL) return itemId;
  if (!text) return 0;
  TRACE(TR_ENTER, "enter ConvertInclExcl: '%s'\n", text);
  const char* p = text;
  while (isBlank(*p)) ++p;
  const char* word = p;
  while (*p && !isBlank(*p)) ++p;
  char upper[64];
  const size_t n = (size_t)(p - word);
  uint16_t id = OPT_ID_NONE;
  // A word of 64 characters or more does not fit with its NUL. Like an empty one it keeps
  // OPT_ID_NONE and is refused below.
  if (n > 0 && n < sizeof upper) {
    for (size_t i = 0; i < n; ++i) upper[i] = (word[i] >= 'a' && word[i] <= 'z') ? (char)(word[i] - 32) : word[i];
    upper[n] = '\0';
    id = optGetOptionId(upper);
  }
  if (!optIsInclExclOption(id)) {
    TRACE(TR_CONFIG, "Illegal syntax found in INCLEXCL option: %s\n", text);
    return 0;
  }
  while (isBlank(*p)) ++p;
  // Source and target overlap in the same buffer, hence memmove; the extra byte carries the NUL
  // along.
  std::memmove(text, p, std::strlen(p) + 1);
  return id;
}

// Force lifts only the rule that a user's value wins. An option that is neither additive nor
// marked for server override is refused even when forced.
int optApplyServerOption(optionObject* obj, uint16_t optId, const char* value, int force) {
  if (!obj || !obj->priv || !obj->options) return RC_OPT_INVALID_ARG;
  const uint8_t source = force ? OPT_SRC_SRVFRCE : OPT_SRC_SERVER;
  const optNameEntry* row = ontGetEntry(obj->nameTable, optId);
  if (!row) return RC_OPT_INVALID;
  const bool additive = optIsAdditiveOption(obj, optId) != 0;
  if (!row->serverOverride && !additive) return RC_OPT_SERVER_NOT_ALLOWED;
  const uint8_t had = obj->priv->sourceFlags ? obj->priv->sourceFlags[optId] : 0;
  if (!force && !additive && (had & kUserSources)) return RC_OPT_USER_VALUE_KEPT;
  const char* v = value ? value : "";
  TRACE(TR_CONFIG, "validating server option(%s) value(%s)\n", row->name, optMaskValue(optId, v));
  char line[SRV_OPT_LINE_SIZE];
  // The value goes through the ordinary line parser as "NAME value". A line that would be cut is
  // refused, since a shortened value could still parse as something else.
  const int n = std::snprintf(line, sizeof line, "%s %s", row->name, v);
  if (n < 0 || (size_t)n >= sizeof line) return RC_OPT_INVALID;
  return optProcessLineAnyMode(obj, line, 1, source);
}

int optIsServerForced(optionObject* obj, uint16_t optId, int* forced) {
  if (!obj || !obj->priv) return RC_OPT_INVALID_ARG;
  // Checked before the id is used as an index into the flags. On an error the caller's variable is
  // left as it was.
  if (optId >= OPT_ID_NONE) return RC_OPT_INVALID;
  const uint8_t had = obj->priv->sourceFlags ? obj->priv->sourceFlags[optId] : 0;
  if (forced) *forced = (had & OPT_SRC_SRVFRCE) ? 1 : 0;
  return 0;
}

// A record is a two-byte length that includes the header, a two-byte item number, a force byte and
// the text. The result counts the records applied with code 0; a skipped or refused one does not
// stop those after it.
int optApplyServerRecords(optionObject* obj, int codePageType, const unsigned char* block, size_t length) {
  if (!block) return 0;
  int applied = 0;
  size_t at = 0;
  while (at < length) {
    const size_t left = length - at;
    // With one byte left the length is not read but taken as 0, which the next test refuses.
    const uint16_t recordLength = left >= 2 ? GetTwo(block + at) : 0;
    if (left < SRV_OPT_RECORD_HEADER || recordLength < SRV_OPT_RECORD_HEADER || recordLength > left) {
      // Nothing after a broken length can be trusted to start a record.
      TRACE(TR_CONFIG, "optSendQuery: record of %u bytes where %u are left; the rest of the block is dropped\n",
            recordLength, (unsigned)left);
      break;
    }
    const unsigned char* record = block + at;
    // Advanced before the checks, so that each continue below lands on the next record. The length
    // is at least a header here, so the loop always moves forward.
    at += recordLength;
    const uint16_t item = GetTwo(record + 2);
    const int force = record[4] != 0 ? 1 : 0;
    const size_t textLength = recordLength - SRV_OPT_RECORD_HEADER;
    // Equality is refused too, because the buffer needs one byte for the NUL added after
    // conversion.
    if (textLength >= SRV_OPT_TEXT_SIZE) {
      TRACE(TR_CONFIG, "optSendQuery: the text of item %u (%u bytes) does not fit; skipped\n", item,
            (unsigned)textLength);
      continue;
    }
    // A NUL would apply less than the server sent.
    if (textLength && std::memchr(record + SRV_OPT_RECORD_HEADER, 0, textLength)) {
      TRACE(TR_CONFIG, "optSendQuery: the text of item %u holds a NUL; skipped\n", item);
      continue;
    }
    char text[SRV_OPT_TEXT_SIZE];
    std::memcpy(text, record + SRV_OPT_RECORD_HEADER, textLength);
    // Conversion must come before ConvertInclExcl, which compares the text with blanks and letters
    // of the local character set.
    optSrvSeamGet()->convertFromServerCP(codePageType, text, textLength);
    text[textLength] = '\0';
    const uint16_t id = ConvertInclExcl(item, text);
    if (id == 0) continue;
    const char* shown = optMaskValue(id, text);
    TRACE(TR_CONFIG, "calling optApplyServerOption(): item(%d) string(%s) force(%d)\n", id, shown, force);
    const int rc = optApplyServerOption(obj, id, text, force);
    TRACE(TR_CONFIG, "apply server option: rc(%d) item(%d) string(%s) force(%d)\n", rc, id, shown, force);
    if (rc == 0) ++applied;
  }
  return applied;
}

// Applies each response before asking for the next. The loop ends on the first code other than
// RC_SRV_DATA_PRESENT, and that code is returned, so the caller has to tell a normal end from an
// error. Options that were refused do not show in it.
int optSendQuery(sess* s) {
  optionObject* obj = optGetCurrentOptionObject();
  TRACE(TR_ENTER, "Enter function: optSenQuery\n");
  const optSrvSeam* seam = optSrvSeamGet();
  int rc = seam->optQry(s);
  if (rc != 0) return rc;
  const int codePage = seam->serverCodePage(s);
  for (;;) {
    const unsigned char* records = nullptr;
    uint16_t length = 0;
    rc = seam->getOptQryResp(s, &records, &length);
    if (rc != RC_SRV_DATA_PRESENT) break;
    optApplyServerRecords(obj, codePage, records, length);
  }
  return rc;
}

// Fills only its two entries in the shared table and leaves the others as they are. It must run
// before code that reaches these functions through the table.
void srvOptInstall() {
  optForeignOps* f = optGetForeignOps();
  f->optIsServerForced = optIsServerForced;
  f->optApplyServerOption = optApplyServerOption;
}
