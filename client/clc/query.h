// The QUERY command and the paged line printer every listing of the front
// end uses (headers by command, console-width pieces, the scroll prompt).
#pragma once
#include <cstdint>

struct sess;
struct fileSpec;
struct rList;
struct mgmtClass;

#define BXC_PAGE_QUIT 101       // the user quit at the scroll prompt
#define BXC_PAGE_EMPTY 999      // an empty text: nothing printed
#define BXC_PAGE_TEXT_MAX 2047  // characters of a text kept
#define BXC_API_SIZE_TEXT 18    // the API size text and its terminator

// Listing modes of the backup and archive queries.
#define BXC_QUERY_BACKUP 1
#define BXC_QUERY_ARCHIVE 2

// Prints one line of a listing, cut to the console's width, with the
// command's header when state is 0 and the scroll prompt every SCROLLLINES
// lines: 0, 101 or 999.
int bxcPageLine(const char* text, int* state);
// Forgets a clear-screen pending from an earlier scroll prompt.
void bxcPageReset();

// "API", the size right-aligned in 11 characters and its unit letter (17
// characters) into out; returns out.
char* bxcApiSizeText(uint64_t size, char* out);

// The QUERY dispatcher (command code 7).
int BxcQueryCmd(sess* session);
int BxcQueryBackArch(int mode);
int BxcQueryBackArchAnswers(fileSpec* spec, int mode, int* state);
int BxcQuerySysObj(uint32_t subCode);
int BxcQueryRestart();
void BxcListRestartable(rList* list);
int BxcQueryBackupSet();
struct LinkedList;
// The backup sets of a list of objectSetEntry, numbered from 1, through
// the paged line printer; a quit ends the listing.
void BxcListBackupSets(LinkedList* list);
int BxcQueryMgmtClass();
int BxcPrintMgmtClass(const mgmtClass* mc);
int BxcQuerySchedule();
int BxcQueryImage();
