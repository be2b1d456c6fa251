// The message compiler: message source text in, repository file bytes out.
//
// Source: UTF-8, one message a line, "NUMBER SEVERITY [{RESPONSE}] TEXT";
// SEVERITY is one of Z T R K I W E S L, RESPONSE up to 7 characters, TEXT
// runs to the end of the line with the escapes \n \t \\ \" \xHH.  Inserts
// are either printf conversions taken in call order or positional ones
// ("%2$s", "%1$-*3$s" is not allowed: width and precision arguments must
// come just before their value).  "#" starts a comment line; a line
// "#!defaults date=N time=N number=N" sets the control record's default
// formats (1, 1 and 1 when absent).  Texts are stored in code page 850.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct msgCompileError {
  int line;          // 0 for the file as a whole
  std::string text;  // what is wrong
};

// 0 and the repository in *out, or 1 with the first error.
int msgCompile(const std::string& source, std::vector<uint8_t>* out, msgCompileError* err);
