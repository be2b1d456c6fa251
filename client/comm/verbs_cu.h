// What the client's verb operations share: the session's verb buffer and
// the verb that arrived in it, the protocol-violation path, the engine's
// client type, and sending or receiving with the error-log message of the
// verb.  Internal to the verb units.
#pragma once
#include <cstddef>
#include <cstdint>

struct sess;

namespace cuv {

unsigned char* buf(sess* s);
uint32_t room(sess* s);
// The verb in the buffer: its length as its header says (the session has
// checked it against the buffer) and its code.
size_t received(sess* s);
uint32_t code(sess* s);
// The server's code-page type (attribute 10).
int cp(sess* s);

// An unexpected verb: error-log message msg with the code that came, the
// hook, 136.
int outOfSequence(sess* s, unsigned msg);
// A verb of the expected code whose layout does not fit what arrived:
// logged with the function's name, the hook, 136.
int malformed(sess* s, const char* fn);

// The reason of the server's abort (vote 2).  An abort without a reason
// would read as success: it is a malformed answer (logged with fn, the
// hook, 136).
int abortReason(sess* s, uint8_t reason, const char* fn);

// The engine's client type (-1 without an option object); 1 for an API
// client.
int clientType();
bool apiClient();

// sessSendVerb of verb; on failure error-log message msg (0: none) and the
// send's result.
int send(sess* s, unsigned char* verb, unsigned msg);
// sessRecvVerb into the session's buffer; on failure message msg (0: none).
int recv(sess* s, unsigned msg);

// The error log with a catalogue message and an int insert.
void logMsg(unsigned msg);
void logMsgInt(unsigned msg, int value);

}  // namespace cuv

namespace cuv {
// A caller's programming error: "Assertion failed: ..." to the error log;
// false.  The operation then returns RC_BAD_ARGUMENT and sends nothing.
bool check(bool cond, const char* text, const char* file, int line);
}  // namespace cuv
#define CU_CHECK(cond, text) cuv::check((cond), (text), ORVA_FILE, __LINE__)
#define RC_BAD_ARGUMENT 109
