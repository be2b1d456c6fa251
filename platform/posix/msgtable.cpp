// Message tables of the event sources the host knows, and the rendering of
// an event record's text as an event viewer shows it.
#include <cstring>
#include <string>
#include <strings.h>
#include "orva/host.h"

namespace {

// One event id with its text. The id is compared as a whole, so 0x1001 does not find 0x40001001.
struct Message {
  unsigned long id;
  // The closing nullptr is what stops the loop in hostEventMessage; a list without it would be
  // read past its end.
  const char* const* lines;  // null-ended, in the table's insert notation
};

#define RULE "-----------------------------------------------------------------------------"
// For ids whose whole text is the first string of the record.
const char* const kSingle[] = {"%1!s!", nullptr};
// Insert numbers are 1-based positions in the record's strings, so whoever logs the event must
// pass them in this order: server first, then schedule name, action and so on.
const char* const kNextSchedule[] = {"Next Scheduled Event Obtained from ORVA Server %1!s!:",
                                     RULE,
                                     "Schedule Name:       %t%2!s!",
                                     "Action:              %t%t%3!s!",
                                     "Objects:             %t%t%4!s!",
                                     "Options:             %t%t%5!s!",
                                     "Server Window Start: %t%6!s!",
                                     RULE,
                                     nullptr};
// The last insert has two digits, which renderLine reads as ten, not as %1 followed by a 0.
const char* const kBackupStats[] = {"Backup/Archive Statistics for ORVA Schedule %1!s!:",
                                    RULE,
                                    "Objects Inspected%t%t:%t%2!s!",
                                    "Objects BackedUp%t%t:%t%3!s!",
                                    "Objects Updated%t%t:%t%4!s!",
                                    "Objects Rebound%t%t:%t%5!s!",
                                    "Objects Deleted%t%t:%t%6!s!",
                                    "Objects Failed%t%t:%t%7!s!",
                                    "Bytes Transferred%t%t:%t%8!s!",
                                    "Compression Ratio%t%t:%t%9!s!",
                                    "Elapsed Time%t%t:%t%10!s!",
                                    RULE,
                                    nullptr};
const char* const kRestoreStats[] = {"Restore/Retrieve Statistics for ORVA Schedule %1!s!:",
                                     RULE,
                                     "Objects Restored  : %t%t%2!s!",
                                     "Objects Deleted   : %t%t%3!s!",
                                     "Bytes Transferred : %t%t%4!s!",
                                     "Elapsed Time      : %t%t%5!s!",
                                     RULE,
                                     nullptr};
const char* const kStartup[] = {"ORVA Client Service Startup Parameters:",
                                RULE,
                                "Service Name%t: %1!s!",
                                "Service Version%t: %2!s!",
                                "Last Update%t: %3!s!",
                                "Client PTF Level%t: %4!s!",
                                "Service Directory%t: %5!s!",
                                "Client Options File%t: %6!s!",
                                "Client Node%t: %7!s!",
                                "Comm Method%t: %8!s!",
                                "Server%t%t: %9!s!",
                                "Port%t%t: %10!s!",
                                "Schedule Log%t: %11!s!",
                                "Error Log%t%t: %12!s!",
                                "MS Cluster Mode%t: %13!s!",
                                RULE,
                                nullptr};

const Message kClientService[] = {
    {0x40001001ul, kSingle},       {0x80001002ul, kSingle},      {0xC0001003ul, kSingle},
    {0x40001004ul, kNextSchedule}, {0x40001005ul, kBackupStats}, {0x40001006ul, kRestoreStats},
    {0x40001007ul, kStartup},
};

// The count is kept because a message array, unlike a line list, has no end mark.
struct Source {
  const char* name;
  const Message* messages;
  size_t count;
};
const Source kSources[] = {
    {"OrvaClientService", kClientService, sizeof kClientService / sizeof *kClientService},
};

// The source name matches in any case, the id exactly. The result points into the static tables
// and must not be freed; an unknown source and an unknown id both give nullptr.
const Message* find(const std::string& source, unsigned long id) {
  for (const Source& s : kSources)
    if (strcasecmp(s.name, source.c_str()) == 0)
      for (size_t i = 0; i < s.count; ++i)
        if (s.messages[i].id == id) return &s.messages[i];
  return nullptr;
}

// Appends one table line to out with its inserts filled in. "Action:%t%3!s!" with a third string
// "Incremental" gives "Action:", a tab and "Incremental".
void renderLine(const char* p, const std::vector<std::string>& strings, std::string& out) {
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == 'n') {
      out += "\r\n";
      ++p;
    } else if (*p == 't') {
      out += '\t';
      ++p;
    } else if (*p == 'r') {
      out += '\r';
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      // Takes at most two digits: "%10" gives 1, then 1 * 10 + 0 = 10. A third digit would stay as
      // text.
      int k = *p++ - '0';
      if (*p >= '0' && *p <= '9') k = k * 10 + (*p++ - '0');
      // The format between the exclamation marks is skipped unused, as the strings are text
      // already. Without a closing mark nothing is skipped and the rest prints as it stands.
      if (*p == '!') {
        const char* e = strchr(p + 1, '!');
        if (e) p = e + 1;
      }
      // A string the record lacks shows as its number: %4 with three strings prints "%4". k is at
      // least 1 here, so k - 1 cannot wrap.
      if ((size_t)k <= strings.size())
        out += strings[(size_t)k - 1];
      else
        out += "%" + std::to_string(k);
    } else if (*p) {
      // Another character after '%' stands for itself, so "%%" prints "%". A '%' that ends the
      // line is dropped.
      out += *p++;
    }
  }
}

}  // namespace

// Returns false and leaves *text alone when there is no message for the record. A null text only
// asks whether there is one.
bool hostEventMessage(const HostEventRecord& record, std::string* text) {
  const Message* m = find(record.source, record.eventId);
  if (!m) return false;
  std::string out;
  for (const char* const* l = m->lines; *l; ++l) {
    renderLine(*l, record.strings, out);
    // The last line gets its line end too, so the text ends in CR LF.
    out += "\r\n";
  }
  if (text) *text = out;
  return true;
}
