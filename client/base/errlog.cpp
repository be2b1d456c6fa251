#include "errlog.h"

namespace {
LogMsgSink gSink = nullptr;
}

void logMsgSetSink(LogMsgSink sink) { gSink = sink; }

int LogMsg(const char* text) { return gSink ? gSink(text) : 0; }
