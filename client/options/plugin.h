// The plug-in manager: finds the optional libraries that extend the client
// ("pi*.dll" in the plug-in directory), asks each what it is through its
// piQueryApp, binds the image plug-in's (type 5) entries by name, and makes
// the plug-in objects through which the image code calls a plug-in.  One
// table per process, built by the engine start and destroyed by the engine
// shut-down or the console event handler.
//
// Whether the platform has plug-ins at all is piPluginsSupported, which
// answers 0 in this client: the table is then made empty with the creation
// code 0xFFFFFFFF, every query finds nothing and new_PiObj gives 4001.
//
// The plug-in directory is the client's install path (HKEY_LOCAL_MACHINE
// "SOFTWARE\Velmar\ORVA\CurrentVersion\BackupClient", value "Path") followed
// by "\plugins", or ".\plugins" without it.  Libraries are loaded only from
// an absolute directory: a relative one (the fallback, or a relative install
// path) would load whatever a current directory holds, so it is searched as
// one without a match.
//
// Queries read the table without a lock; the table lock serialises a
// plug-in's one-time initialisation alone.  Libraries stay loaded until the
// process ends.
#pragma once
#include <cstddef>
#include <cstdint>

#define PI_TYPE_ALL 0
#define PI_TYPE_ENCRYPTION 4
#define PI_TYPE_IMAGE 5
#define PI_TYPE_COUNT 32
#define PI_LEVEL_NONE 255
#define PI_IMAGE_SERVER_LEVEL 10
#define PI_FIRST_HANDLE 1313
// The room of a caller's handle array.
#define PI_MAX_HANDLES 64

// "Quib" in memory order.
#define PI_TABLE_MAGIC 0x62697551u
// Creation codes of the table.
#define PI_CODE_NOT_SUPPORTED 0xFFFFFFFFu
#define PI_CODE_NO_LIBRARY 0xC1020000u

#define PI_NAME_PATTERN "pi*.dll"
#define PI_INSTALL_KEY "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient"
#define PI_INSTALL_VALUE "Path"
#define PI_DIR_SUFFIX "\\plugins"
#define PI_DEFAULT_DIR ".\\plugins"

// Codes of new_PiObj.
#define RC_PI_NO_TABLE 4001
#define RC_PI_NO_PLUGIN 4004
#define RC_PI_NOT_INITIALISABLE 4005
#define RC_PI_NO_MEMORY 102

#define PI_NAME_SIZE 17
#define PI_LIBRARY_NAME_SIZE 256
#define PI_DESCRIPTION_SIZE 1025
#define PI_PATH_SIZE 1024

// The description that callers receive.
struct PluginInfo {
  uint32_t functionMap;  // capability bits
  uint8_t type;          // 4 encryption, 5 image
  uint16_t version, release, level;
  char name[PI_NAME_SIZE];
  char libraryName[PI_LIBRARY_NAME_SIZE];
  char description[PI_DESCRIPTION_SIZE];
  char libraryPath[PI_PATH_SIZE];  // the library file's full path
};

// What a library's piQueryApp fills: 1,317 bytes, packed, little-endian
// numbers.  The manager reads it by these offsets.
#define PI_QR_SIZE 1317
#define PI_QR_NAME 2
#define PI_QR_LIBRARY_NAME 19
#define PI_QR_DESCRIPTION 275
#define PI_QR_VERSION 1300
#define PI_QR_RELEASE 1302
#define PI_QR_LEVEL 1304
#define PI_QR_FUNCTION_MAP 1306
#define PI_QR_TYPE 1310
struct PluginQueryRecord {
  unsigned char bytes[PI_QR_SIZE];
};
static_assert(sizeof(PluginQueryRecord) == PI_QR_SIZE, "query record");
// Exported by every plug-in library; called with 0 and the record.
typedef int (*piQueryAppFn)(int zero, PluginQueryRecord* record);

// The image plug-in's entries, bound by name in this order.  An entry the
// library does not export is null.  Each image entry takes a request record
// and a reply record of the image code (its records begin with the version
// and the plug-in session handle) and gives a 16-bit code.
struct piImgReply;
typedef int16_t (*piImgInitFn)(void* startRecord, void* ownRecord);
typedef void (*piTerminateFn)();
typedef int16_t (*piImgEntryFn)(void* request, piImgReply* reply);
struct PluginImageEntries {
  piImgInitFn piImgInit;
  piTerminateFn piTerminate;
  piImgEntryFn piImgBeginQuery;
  piImgEntryFn piImgClose;
  piImgEntryFn piImgEndQuery;
  piImgEntryFn piImgGet;
  piImgEntryFn piImgGetQueryResp;
  piImgEntryFn piImgOpen;
  piImgEntryFn piImgSend;
};

// One loaded library, in load order.
struct PluginRecord {
  uint16_t handle;  // 1313 upward; 0 is never a handle
  void* library;    // the module (HMODULE)
  piQueryAppFn queryApp;
  PluginInfo* info;
  PluginImageEntries* entries;
  int32_t initialised;  // 1 once the init entry succeeded
  PluginRecord* next;
};

struct PluginTableInfo {
  uint32_t creationCode;                // 0 built, else PI_CODE_*
  uint8_t serverLevels[PI_TYPE_COUNT];  // by plug-in type, 255 none
};

struct PluginTable {
  uint32_t magic;  // PI_TABLE_MAGIC once built completely
  PluginRecord* first;
  PluginTableInfo* info;
};

// What new_PiObj gives; the caller frees it with BXM_FREE.
struct PluginObject {
  PluginInfo info;
  PluginImageEntries entries;
};

// The platform hook: 0 in this client.
int piPluginsSupported();
// Tests only: replaces the hook's answer (null puts the client's own back).
typedef int (*piSupportedFn)();
void piSetPluginsSupported(piSupportedFn fn);

// Builds the table once; the outcome is its creation code.
void piTableCreate();
// The table, null before piTableCreate and after piTableDestroy.
PluginTable* piGetTable();
// Calls piTerminate of every initialised plug-in, frees the table and its
// lock.  Nothing without a table; safe when the console handler and the
// shut-down both call it.
void piTableDestroy();

// Appends, in load order, the handle of every plug-in of the type (0: any)
// whose function map holds every bit of the mask, up to `room` handles;
// returns how many.  0 for no table or an incomplete one.
uint8_t piQueryPluginIds(PluginTable* table, uint32_t mask, uint8_t type, uint16_t* handles,
                         size_t room = PI_MAX_HANDLES);
// 1 with a copy of the plug-in's description; 0 for no usable table, the
// handle 0 or an unknown handle.
int piGetInfo(PluginTable* table, int handle, PluginInfo* info);
// The 32 server-level bytes and *count 32; for no usable table *count 0
// and nothing copied.
void piGetServerLevels(PluginTable* table, uint8_t* levels, uint8_t* count);
// "Encryption", "Image" or "Invalid" into out (size bytes, cut to fit).
void piTypeName(int type, char* out, size_t size);
// A plug-in object for the handle, the plug-in initialised with the two
// arguments by the first object made for it; null with *code 4001, 4004,
// 4005, 102 or the init entry's code.
PluginObject* new_PiObj(PluginTable* table, int handle, void* initArg1, void* initArg2, int* code);
// Runs the init entry: 0 without one, 4005 for a type other than 5, else
// the entry's 16-bit result sign-extended.
int PiInitPlugin(PluginImageEntries* entries, uint8_t type, void* initArg1, void* initArg2);
// 1 when plug-ins are supported and an image plug-in is installed.
int piImagePluginAvailable();
// The report of the installed plug-ins (and, with details, of the table)
// through the trace print; trace output is on while it runs.
void piPrintInfo(int withTableDetails);
