// The command line of bxmserv: serving and administration.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace bxms {

// Runs one command line (args without the program name).  Output goes to
// out, messages to err, a password is read from in.  Returns the exit code:
// 0 done, 1 the command failed, 2 the command line is wrong.
int adminMain(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err);

// Verb name or number to code; 0 when unknown.
uint32_t verbCodeOf(const std::string& nameOrNumber);
// Code to the verb's name (the number when it has none).
std::string verbNameOf(uint32_t code);

}  // namespace bxms
