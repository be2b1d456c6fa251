// The narrow seam between the runtime's first layer and the message
// catalogue: code that prints a numbered message calls these, and the
// catalogue installs its formatter and printer when it is set up.
#pragma once
#include <cstdarg>

// Formats message `num` with its inserts into buf (at most size bytes,
// always terminated), with the "VQS%04u%c " prefix for the severities that
// carry one.  Returns the text's length; 0 when the message is missing.
typedef int (*nlFormatFn)(char* buf, int size, unsigned num, va_list ap);
// Prints message `num` through its severity's output; returns the length.
typedef int (*nlPrintFn)(unsigned num, va_list ap);

void nlSeamInstall(nlFormatFn format, nlPrintFn print);

int nlSeamFormatV(char* buf, int size, unsigned num, va_list ap);
int nlSeamFormat(char* buf, int size, unsigned num, ...);
int nlSeamPrintV(unsigned num, va_list ap);
int nlSeamPrint(unsigned num, ...);
