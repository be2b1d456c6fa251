// The error log's entry point used by the runtime's error print.
#pragma once

// Appends one line to the error log: the number of characters written, 0
// when there is nothing to do, or an error code (620 open failed, 621 write
// failed, 622 no name).  Until the error log is set up it only feeds the
// sink below and returns 0.
int LogMsg(const char* text);

// A sink that receives every text given to LogMsg (used by tests and by the
// error log itself); null removes it.
typedef int (*LogMsgSink)(const char* text);
void logMsgSetSink(LogMsgSink sink);
