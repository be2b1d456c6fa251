// Inside the command line: the parsed command and the helpers the
// administration files share.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bxms {

class Store;

namespace adm {

struct Cmd {
  std::vector<std::string> words;
  std::map<std::string, std::string> opts;
  bool help = false;
};

bool number(const std::string& s, long lo, long hi, long* out);
std::string timeText(int64_t t);
bool validNodeName(const std::string& n);
// Opens the store of --store: 0, 1 (the store failed) or 2 (no --store).
int openStore(const Cmd& c, Store* st, bool create, FILE* err);

// The object layer's commands (admin_obj.cpp); each returns the exit code.
int cmdPolicy(const Cmd& c, FILE* out, FILE* err);
int cmdNodeDomain(const Cmd& c, FILE* err);
int cmdNodeOption(const Cmd& c, FILE* out, FILE* err);
int cmdSchedule(const Cmd& c, FILE* out, FILE* err);
int cmdFilespace(const Cmd& c, FILE* out, FILE* err);
int cmdObject(const Cmd& c, FILE* out, FILE* err);
int cmdBackupSet(const Cmd& c, FILE* out, FILE* err);
int cmdEvent(const Cmd& c, FILE* out, FILE* err);
int cmdExpire(const Cmd& c, FILE* out, FILE* err);
// A time on the command line: unix seconds, YYYY-MM-DDTHH:MM[:SS] (local),
// "now", or now plus +Nm, +Nh, +Nd.  false when it is none of these.
bool parseTime(const std::string& text, int64_t now, int64_t* out);

}  // namespace adm
}  // namespace bxms
