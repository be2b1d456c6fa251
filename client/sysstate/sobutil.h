// Small helpers the Active Directory, certificate-server and FRS back ends
// share: parsing a path into a caller's file specification, and the checks
// that keep names from the server inside the directories they belong to.
#pragma once
#include <cstddef>
#include <string>

struct fileSpec;

// Parses path as a backup operand and copies its file space, high- and
// low-level names and drive letter into spec: 0, or 102 when it cannot be
// parsed or copied.
int sobParseInto(fileSpec* spec, const char* path);
// Whether every backslash-separated component of name is neither "." nor
// ".." and holds no '/' or ':'.
bool sobSafeComponents(const std::string& name);
// Whether ll is one component: a leading backslash and a name without
// further delimiters that is safe as above.
bool sobSingleComponent(const char* ll);
// The five hexadecimal digits after the first four characters of ll (a
// backslash and a three-letter prefix): true with *generation set, false
// for a shorter name or another character.
bool sobLogGeneration(const char* ll, unsigned* generation);
// Copies text into out (size bytes), cut to fit.
void sobCopy(char* out, size_t size, const char* text);
