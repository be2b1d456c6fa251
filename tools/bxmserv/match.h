// Names and patterns of the object layer, matched by our own code (never
// by SQL): names keep their case in the store and compare without it;
// patterns arrive upper-cased with the wire wildcards 0x18 (any bytes) and
// 0x19 (one byte).
#pragma once
#include <string>

namespace bxms {

// The name as it compares: its letters upper-cased as the client's code
// page 1252 upper-cases them, other bytes kept.
std::string nameKey(const std::string& name);
// Whole-text match of a pattern (already a key) against a text, without
// case.  Linear in the pattern times the text at worst.
bool wildMatch(const std::string& pattern, const std::string& text);

}  // namespace bxms
