// The server's settings: what `bxmserv set NAME VALUE` stores and what each
// new session reads once when it starts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bxms {

class Store;

struct ServerConfig {
  bool authentication = true;
  bool registrationOpen = false;
  int codePage = 21;                 // 21 ASCII, 22 EBCDIC
  unsigned char caps[16] = {};       // server capability vector
  std::string serverName = "BXMSERV";
  std::string serverType = "Linux";
  std::string signOnText = "BXMSERV";
  uint16_t version = 5, release = 1, level = 0, sublevel = 0;
  uint8_t identifyByte = 102;
  int lockAfter = 5;                 // failed sign-ons before the node is locked; 0 never
  int passExpDays = 0;               // password lifetime; 0 never expires
  uint32_t commTimeout = 60;         // seconds, told in SignOnEResp
  uint8_t deltaMode = 1;             // 1 no subfile backup, 2 subfile backup
  uint8_t compression = 3;           // 1 client must compress, 2 must not, 3 client decides
  uint16_t objsPerTxn = 256;
  uint16_t bandValue = 0;
  uint16_t signOnWord = 0;
  std::vector<unsigned char> eventVector;  // empty, or 125 bytes
  bool getClientInfo = false;        // ask a two-identity client for GetClientInfo first
  bool updateWithoutOld = false;     // authentication off: a VerUpd may omit the old password
  int idleTimeout = 900;             // seconds without a verb before a session is ended
  int maxSessions = 256;             // connections at once
  int maxPerAddress = 128;           // connections at once from one client address
  int verbTimeout = 60;              // seconds for a verb to arrive whole once begun
  int sendTimeout = 60;              // seconds for the client to take an answer
  uint32_t maxVerb = 1048584;        // the largest verb a client may send
  bool plainAnswers = false;         // the plain answer forms, not the enhanced ones
  int confirmEvery = 0;              // a no-query restore asks for a Confirm every N objects; 0 never
  int restoreGroup = 64;             // objects of a no-query restore between its EndTxns
  bool restoreEndStream = false;     // a no-query restore ends with the extended end verb
  bool dataRows = true;              // small data streams kept in their data row, not as files
  // The schedules' clock: fixed at a time, or the real clock moved by an offset.
  int64_t nowFixed = 0;
  int64_t nowOffset = 0;
  // CSQryPendResp values 3 to 6: MAXCMDRETRIES, RETRYPERIOD (minutes),
  // QUERYSCHEDPERIOD (hours), 0xFFFF not sent; the schedule mode (0 any,
  // 1 polling, 2 prompted, 3).
  uint16_t maxCmdRetries = 0xFFFF, retryPeriod = 0xFFFF, querySchedPeriod = 0xFFFF;
  uint32_t schedMode = 0;
  bool deltaFirst = false;           // a subfile pair's delta goes before its base
  int inserts = 0;                   // INSERTS_*: the insert verb of a restore stream
  ServerConfig();                    // the default capability bits
};

#define INSERTS_BACKINS 0
#define INSERTS_OBJECT 1
#define INSERTS_MIGR 2

// The default capability bits, as `bxmserv set capabilities` lists them.
extern const char* const kDefaultCaps;

// Checks and normalises a value for a setting; 0 with *canonical set, or 1
// with *error set (unknown name or bad value).
int configCheck(const std::string& name, const std::string& value, std::string* canonical,
                std::string* error);
// Applies one stored setting to cfg (names it does not know are skipped).
void configApply(ServerConfig* cfg, const std::string& name, const std::string& value);
// The whole configuration from the store: defaults, then what was set.
ServerConfig configLoad(Store& store);
// name = value lines of every setting, defaults included.
std::vector<std::pair<std::string, std::string>> configList(Store& store);
// Every setting with its values, default and use, for the usage text.
std::string configUsage();
// The names `set` accepts.
std::vector<std::string> configNames();

}  // namespace bxms
