// The option listing: every option with its current value, by section, and
// the include/exclude statements in the order they are tested.  Written
// through the trace; when trace output is off it is switched on for the
// listing and off again afterwards.
#pragma once
#include <cstddef>
#include <cstdint>

struct optionObject;

// Prints the options (slot 13): plain "%20s %s" lines with an empty line
// before each section while trace output was off at the start; with it on,
// each line shows whether the server may override the option and its
// source.  0, or 109 without an object.
int optPrintQuery(optionObject* obj);
// With a null or empty text the include/exclude lists; with a text the
// compiled form of that text as a pattern (slot 14).  0, or 109.
int optPrintInclExcl(optionObject* obj, const char* text);
// One option line (slot 15): the option's name (lower case, "bogus" for an
// id without a row) and the value (nothing for null); with detail the
// override flag and the source byte first.  0, or 109.
int SrvCanOvrRde(optionObject* obj, uint16_t optId, const char* value, int detail);

// The value text the listing shows for an option, into buffer (size bytes;
// 64 fit every number); null when the option shows no value.  Secret
// values come back masked.
const char* optQueryValueText(optionObject* obj, uint16_t optId, char* buffer, size_t size);
// The source byte's name: "Default", "File   ", ... "Any    ", "Multi  ".
const char* optSourceName(uint8_t source);

// Fills the option objects' listing slots (optGetForeignOps).
void optQueryInstall();
