// The message compiler.
#include "msgcomp.h"
#include <algorithm>
#include <cstring>
#include <map>
#include "orvawin.h"

namespace {

// A letter's position is the severity value stored in the record header: Z is 0, E is 6, L is 8.
// Reordering the letters changes what assemble writes.
constexpr const char* kSeverities = "ZTRKIWESL";
constexpr int kMaxResponse = 7;
// The piece length gets the low eight bits of a header, so longer bodies are split.
constexpr size_t kPieceMax = 255;
constexpr size_t kRecord = 64;
constexpr unsigned kMaxNumber = 65535;
constexpr unsigned kMaxRecord = 65535;
constexpr uint8_t kPrintfForm = 1;

// Thrown by the helpers for bad input. msgCompile catches it and adds the line number, so the
// helpers needn't know the line.
struct Fail {
  std::string text;
};

// sev is the index into kSeverities, resp is already in code page 850, and body is the finished
// byte string from buildBody, which may contain NULs.
struct Message {
  unsigned num;
  int sev;
  std::string resp;
  std::string body;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One code point in code page 850 ('?' when the page lacks it).
char toOem(uint32_t cp) {
  if (cp < 0x80) return (char)cp;
  if (cp > 0xFFFF) return '?';
  WCHAR w = (WCHAR)cp;
  char b = '?';
  if (WideCharToMultiByte(850, 0, &w, 1, &b, 1, nullptr, nullptr) != 1) return '?';
  return b;
}

// Decodes one UTF-8 sequence at s[i]; advances i.
uint32_t utf8At(const std::string& s, size_t& i) {
  unsigned char c = (unsigned char)s[i];
  int more;
  uint32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    more = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    more = 3;
    cp = c & 0x07;
  } else {
    throw Fail{"invalid UTF-8"};
  }
  for (int k = 1; k <= more; ++k) {
    if (i + k >= s.size()) throw Fail{"invalid UTF-8"};
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80) throw Fail{"invalid UTF-8"};
    cp = (cp << 6) | (d & 0x3F);
  }
  static const uint32_t minOf[4] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80 decodes to 0,
  // below the two-byte minimum of 0x80; C3 A9 gives 0xE9 and passes.
  if (cp < minOf[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Fail{"invalid UTF-8"};
  i += more + 1;
  return cp;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a line, escapes resolved, in code page 850.
std::string decodeText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += toOem(utf8At(s, i));
      continue;
    }
    if (i + 1 >= s.size()) throw Fail{"backslash at the end of the line"};
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        int h = i < s.size() ? hexVal(s[i]) : -1;
        int l = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
        if (h < 0 || l < 0) throw Fail{"\\x needs two hexadecimal digits"};
        // The byte goes in without toOem, so \x names a code page 850 byte, not a Unicode code
        // point. Escapes are resolved before buildBody runs, so \x25 becomes a '%' that starts a
        // conversion.
        out += (char)(h * 16 + l);
        i += 2;
        break;
      }
      default: throw Fail{std::string("unknown escape \\") + e};
    }
  }
  // NUL ends the strings in the encoded body, so one inside a text would cut its piece short.
  if (out.find('\0') != std::string::npos) throw Fail{"a text cannot hold a NUL character"};
  return out;
}

// One conversion of the text.
struct Conv {
  size_t start, end;  // in the text
  bool literal;       // "%%"
  unsigned pos;       // value argument (positional), 0 for none
  std::string flags;
  bool wStar;
  unsigned wPos;
  std::string width;
  bool hasPrec;
  bool pStar;
  unsigned pPos;
  std::string prec;
  std::string len;
  char conv;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number followed by '$' at t[i]: its value (i past the '$'), or 0
// (i unchanged).
unsigned positional(const std::string& t, size_t& i) {
  size_t j = i;
  unsigned v = 0;
  while (j < t.size() && digit(t[j])) {
    v = v * 10 + (unsigned)(t[j] - '0');
    if (v > 1000) throw Fail{"argument number too large"};
    ++j;
  }
  // Digits without '$' are left for the caller. For %05d nothing is consumed, and parseConv then
  // reads 0 as a flag and 5 as the width.
  if (j == i || j >= t.size() || t[j] != '$') return 0;
  if (v == 0) throw Fail{"argument numbers start at 1"};
  i = j + 1;
  return v;
}

Conv parseConv(const std::string& t, size_t at) {
  Conv c{};
  c.start = at;
  size_t i = at + 1;
  if (i < t.size() && t[i] == '%') {
    c.literal = true;
    c.end = i + 1;
    return c;
  }
  c.pos = positional(t, i);
  while (i < t.size() && strchr("-+ #0", t[i]) && t[i]) c.flags += t[i++];
  if (i < t.size() && t[i] == '*') {
    c.wStar = true;
    ++i;
    c.wPos = positional(t, i);
  } else {
    while (i < t.size() && digit(t[i])) c.width += t[i++];
  }
  if (i < t.size() && t[i] == '.') {
    c.hasPrec = true;
    ++i;
    if (i < t.size() && t[i] == '*') {
      c.pStar = true;
      ++i;
      c.pPos = positional(t, i);
    } else {
      while (i < t.size() && digit(t[i])) c.prec += t[i++];
    }
  }
  // The first match wins, so longer names must precede their own prefixes: hh before h, ll before
  // l, I64 and I32 before I.
  static const char* lens[] = {"hh", "h", "ll", "l", "L", "q", "j", "z", "t", "I64", "I32", "I", "w"};
  for (const char* l : lens) {
    size_t n = strlen(l);
    if (t.compare(i, n, l) == 0) {
      c.len = l;
      i += n;
      break;
    }
  }
  if (i >= t.size()) throw Fail{"conversion without a type at the end of the text"};
  c.conv = t[i];
  if (c.conv == 'n') throw Fail{"%n is not allowed"};
  if (!strchr("diouxXcCsSpeEfFgGaA", c.conv) || !c.conv) throw Fail{std::string("unknown conversion %") + c.conv};
  c.end = i + 1;
  return c;
}

// Value kind of a conversion: 0 text, 1 signed or character, 2 unsigned,
// 3 a 64-bit value.
uint8_t valueKind(const Conv& c) {
  // Tested before the length, so %ls counts as text. A literal %% has a NUL type, which strchr
  // would match, so literals mustn't be passed here.
  if (strchr("sSp", c.conv)) return 0;
  if (strchr("eEfFgGaA", c.conv)) return 3;
  if (c.len == "ll" || c.len == "q" || c.len == "I64" || c.len == "j" || c.len == "L" || c.len == "z" ||
      c.len == "t" || c.len == "I")
    return 3;
  if (strchr("cCdi", c.conv)) return 1;
  return 2;
}

// Rebuilds the conversion without argument numbers: %2$*1$d becomes %*d. That works because
// buildBody accepts width and precision arguments only directly before their value, the order
// printf takes them in.
std::string convText(const Conv& c) {
  std::string s = "%" + c.flags;
  s += c.wStar ? "*" : c.width;
  if (c.hasPrec) s += "." + (c.pStar ? std::string("*") : c.prec);
  return s + c.len + c.conv;
}

// The body of a message: form byte and format, or the encoded inserts.
std::string buildBody(const std::string& text) {
  std::vector<Conv> convs;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      ++i;
      continue;
    }
    Conv c = parseConv(text, i);
    convs.push_back(c);
    i = c.end;
  }
  size_t positional = 0, plain = 0;
  for (const Conv& c : convs) {
    if (c.literal) continue;
    if (c.pos)
      ++positional;
    else
      ++plain;
  }
  if (positional && plain) throw Fail{"numbered and unnumbered inserts mixed"};
  if (!positional) {
    for (const Conv& c : convs)
      if (c.wPos || c.pPos) throw Fail{"numbered width or precision in an unnumbered conversion"};
    // The text is stored unchanged, %% included. Text with no inserts at all takes this path too.
    return std::string(1, (char)kPrintfForm) + text;
  }

  // Encoded form.
  struct Group {
    // first is the lowest argument the insert uses, counting '*' arguments, and value is the last
    // one; desc is the insert's position in the text.
    unsigned first, value;
    int desc;
  };
  std::vector<Group> groups;
  std::string pieces, descs;
  std::vector<std::string> piece(1);
  int k = 0;
  size_t last = 0;
  for (const Conv& c : convs) {
    piece.back() += text.substr(last, c.start - last);
    last = c.end;
    if (c.literal) {
      piece.back() += '%';
      continue;
    }
    if ((c.wStar && !c.wPos) || (c.pStar && !c.pPos)) throw Fail{"a numbered insert needs numbered '*' arguments"};
    unsigned extra = (c.wStar ? 1 : 0) + (c.pStar ? 1 : 0);
    bool ok = true;
    // For %3$*1$.*2$f the width is 1, the precision 2 and the value 3, so both tests hold and
    // extra is 2. Passing also means c.pos exceeds extra, so the subtraction below can't wrap.
    if (c.wStar && c.pStar)
      ok = c.wPos + 2 == c.pos && c.pPos + 1 == c.pos;
    else if (c.wStar)
      ok = c.wPos + 1 == c.pos;
    else if (c.pStar)
      ok = c.pPos + 1 == c.pos;
    if (!ok) throw Fail{"width and precision arguments must come just before their value"};
    // The insert count and the indexes in order are single bytes.
    if (k == 255) throw Fail{"more than 255 inserts"};
    groups.push_back({c.pos - extra, c.pos, k});
    descs += (char)extra;
    descs += (char)valueKind(c);
    descs += convText(c);
    descs += '\0';
    piece.emplace_back();
    ++k;
  }
  piece.back() += text.substr(last);
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
  unsigned next = 1;
  std::string order;
  for (const Group& g : groups) {
    // The sorted groups must cover the numbers from 1 without gap or overlap. %1$s %1$s fails
    // because the second group starts at 1 while next is 2.
    if (g.first != next) throw Fail{"insert arguments are missing or used twice"};
    next = g.value + 1;
    order += (char)g.desc;
  }
  // Layout: a 0 form byte, the insert count, the text positions in argument order, the
  // descriptors, then the NUL-ended pieces, one more than the inserts. For "%2$s in %1$s." the
  // order bytes are 1, 0 and the pieces are "", " in " and ".".
  std::string body;
  body += '\0';
  body += (char)k;
  body += order;
  body += descs;
  for (const std::string& p : piece) {
    body += p;
    body += '\0';
  }
  return body;
}

unsigned readNumber(const std::string& s, size_t& i) {
  size_t j = i;
  unsigned long v = 0;
  while (j < s.size() && digit(s[j])) {
    v = v * 10 + (unsigned long)(s[j] - '0');
    // Stops before v can overflow and returns a value above 1000000, so callers must check the
    // range themselves.
    if (v > 1000000) break;
    ++j;
  }
  if (j == i) throw Fail{"a message line starts with its number"};
  i = j;
  return (unsigned)v;
}

// Settings not named on the line keep their value. msgCompile passes the same array each time, so
// a later line overrides an earlier one.
void parseDefaults(const std::string& line, uint8_t fmt[3]) {
  size_t i = strlen("#!defaults");
  static const char* keys[3] = {"date", "time", "number"};
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) throw Fail{"defaults: expected key=value"};
    std::string key = line.substr(i, eq - i);
    i = eq + 1;
    if (i >= line.size() || !digit(line[i])) throw Fail{"defaults: bad value after " + key};
    unsigned v = readNumber(line, i);
    if (v > 255 || (i < line.size() && !isBlank(line[i]))) throw Fail{"defaults: bad value after " + key};
    int which = -1;
    for (int k = 0; k < 3; ++k)
      if (key == keys[k]) which = k;
    if (which < 0) throw Fail{"defaults: unknown key '" + key + "'"};
    fmt[which] = (uint8_t)v;
  }
}

Message parseLine(const std::string& line) {
  Message m{};
  size_t i = 0;
  m.num = readNumber(line, i);
  if (m.num == 0 || m.num > kMaxNumber) throw Fail{"message number out of range (1 to 65535)"};
  if (i >= line.size() || !isBlank(line[i])) throw Fail{"blank expected after the message number"};
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i >= line.size()) throw Fail{"severity missing"};
  const char* sev = strchr(kSeverities, line[i]);
  if (!sev || !*sev) throw Fail{std::string("unknown severity '") + line[i] + "'"};
  m.sev = (int)(sev - kSeverities);
  ++i;
  if (i < line.size() && !isBlank(line[i])) throw Fail{"severity is one letter"};
  // Just one blank is taken; further ones belong to the text. With nothing left, i equals the
  // length and substr gives an empty text, whose body is the form byte alone.
  if (i < line.size()) ++i;
  if (i < line.size() && line[i] == '{') {
    // The brace is looked for before escapes are resolved, so a response can hold a '}' written as
    // \x7D.
    size_t close = line.find('}', i);
    if (close == std::string::npos) throw Fail{"response without '}'"};
    m.resp = decodeText(line.substr(i + 1, close - i - 1));
    if (m.resp.size() > (size_t)kMaxResponse) throw Fail{"response longer than 7 characters"};
    i = close + 1;
    if (i < line.size() && !isBlank(line[i])) throw Fail{"blank expected after the response"};
    if (i < line.size()) ++i;
  }
  m.body = buildBody(decodeText(line.substr(i)));
  return m;
}

void put16(std::vector<uint8_t>& v, size_t at, unsigned x) {
  v[at] = (uint8_t)(x & 0xFF);
  v[at + 1] = (uint8_t)(x >> 8);
}

std::vector<uint8_t> assemble(const std::map<unsigned, Message>& msgs, const uint8_t fmt[3]) {
  unsigned maxNum = msgs.empty() ? 0 : msgs.rbegin()->first;
  size_t indexEnd = 64 + 2 * (size_t)maxNum;
  // Header and index are padded to whole records. With 3 as the highest number they need 70 bytes,
  // so 128 are reserved and the first message starts in record 3, counting from 1. Numbers without
  // a message keep a 0 entry.
  std::vector<uint8_t> v(((indexEnd + kRecord - 1) / kRecord) * kRecord, 0);
  v[0] = 0x26;
  v[1] = 0x41;
  v[2] = 0x55;
  v[3] = 0x63;
  v[20] = fmt[0];
  v[21] = fmt[1];
  v[22] = fmt[2];
  for (const auto& [num, m] : msgs) {
    size_t rec = v.size() / kRecord + 1;
    if (rec > kMaxRecord) throw Fail{"the repository is larger than 65535 records"};
    put16(v, 64 + 2 * (size_t)(num - 1), (unsigned)rec);
    size_t at = 0;
    bool first = true;
    // A body of 300 bytes is written as 255 and 45, each with its own header; the response goes
    // with the first alone.
    do {
      size_t n = std::min(kPieceMax, m.body.size() - at);
      bool more = at + n < m.body.size();
      unsigned rl = first ? (unsigned)m.resp.size() : 0;
      // Bits 0 to 7 hold the piece length, 8 to 10 the response length, 11 to 14 the severity, and
      // 15 says another piece follows. An R message with response YN and 20 body bytes gets 0x14 +
      // 0x200 + 0x1000 = 0x1214.
      unsigned hdr = (unsigned)n | (rl << 8) | ((unsigned)m.sev << 11) | (more ? 0x8000u : 0u);
      v.push_back((uint8_t)(hdr & 0xFF));
      v.push_back((uint8_t)(hdr >> 8));
      if (rl) v.insert(v.end(), m.resp.begin(), m.resp.end());
      v.insert(v.end(), m.body.begin() + (long)at, m.body.begin() + (long)(at + n));
      at += n;
      first = false;
    } while (at < m.body.size());
    // Padding to a record boundary keeps the division that yields the next rec exact.
    v.resize(((v.size() + kRecord - 1) / kRecord) * kRecord, 0);
  }
  return v;
}

}  // namespace

// Returns 0 on success and 1 on failure, stopping at the first error. *out is assigned only after
// everything has compiled, so it keeps its old content on failure; err may be null.
int msgCompile(const std::string& source, std::vector<uint8_t>* out, msgCompileError* err) {
  uint8_t fmt[3] = {1, 1, 1};
  std::map<unsigned, Message> msgs;
  std::map<unsigned, int> lineOf;
  int lineNo = 0;
  size_t pos = 0;
  if (source.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  try {
    while (pos < source.size()) {
      size_t nl = source.find('\n', pos);
      if (nl == std::string::npos) nl = source.size();
      std::string line = source.substr(pos, nl - pos);
      pos = nl + 1;
      ++lineNo;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // Must come before the '#' test, which would drop the line as a comment.
      if (line.compare(0, 10, "#!defaults") == 0) {
        parseDefaults(line, fmt);
        continue;
      }
      // A comment needs its '#' in the first column; after a blank the line goes to parseLine and
      // fails for want of a number.
      if (line[0] == '#') continue;
      Message m = parseLine(line);
      if (msgs.count(m.num))
        throw Fail{"message " + std::to_string(m.num) + " already defined on line " + std::to_string(lineOf[m.num])};
      lineOf[m.num] = lineNo;
      msgs.emplace(m.num, std::move(m));
    }
    lineNo = 0;
    *out = assemble(msgs, fmt);
  } catch (const Fail& f) {
    if (err) *err = {lineNo, f.text};
    return 1;
  } catch (const std::bad_alloc&) {
    if (err) *err = {lineNo, "out of memory"};
    return 1;
  }
  return 0;
}
