// The option set the server holds for the node: the option query after
// sign-on, its records, and the rules by which a server value replaces, or
// leaves, a value the user set.
//
// A record (all numbers big-endian): u16 length including the 5 header
// bytes, u16 option id, u8 force flag, then the value text in the server's
// code page without terminator.  For INCLEXCL the text is a whole
// include/exclude statement.
#pragma once
#include <cstddef>
#include <cstdint>

struct sess;
struct optionObject;

#define SRV_OPT_RECORD_HEADER 5
#define SRV_OPT_TEXT_SIZE 1024     // a record's text and its terminator
#define SRV_OPT_LINE_SIZE 1024     // the applied "NAME value" line

#define RC_OPT_SERVER_NOT_ALLOWED 417  // the server may not set the option
#define RC_OPT_USER_VALUE_KEPT 418     // the user's own value stays

// Asks the server for the node's option set and applies every record to
// the current option object: 0, the reason with which the server ended the
// exchange (2: the node has no option set), or the verb layer's error.  A
// refused record is skipped; its result is not returned.
int optSendQuery(sess* s);

// The records of one answer block, applied to obj; texts in the given code
// page.  A record shorter than its header or reaching past the block ends
// the block; one whose text does not fit SRV_OPT_TEXT_SIZE or holds a NUL
// is skipped.
// Returns the number of records applied.
int optApplyServerRecords(optionObject* obj, int codePageType, const unsigned char* block, size_t length);

// One server value: source SrvFrce with force, else Server.  0, 400 (no
// option-name row, or a line that does not fit), 417, 418, 109 without an
// object, or the result of the value processing.
int optApplyServerOption(optionObject* obj, uint16_t optId, const char* value, int force);
// *forced becomes 1 when the option's source holds SrvFrce, else 0: 0, 400
// for id 999 and above, 109 without an object.
int optIsServerForced(optionObject* obj, uint16_t optId, int* forced);
// For INCLEXCL (222): the include/exclude option the text's first word
// names, the text rewritten to the rest of the line; 0 (skip the record)
// when the word is no include/exclude option.  Other ids come back as they
// are.
uint16_t ConvertInclExcl(uint16_t itemId, char* text);
// 1 for the options the server may add to whatever the user set: DOMAIN,
// QUIET, VERBOSE and every include/exclude option; else 0.
int optIsAdditiveOption(optionObject* obj, uint16_t optId);
// 1 for the include/exclude options.
int optIsInclExclOption(uint16_t optId);

// Fills the option objects' server-option slots (optGetForeignOps).
void srvOptInstall();
