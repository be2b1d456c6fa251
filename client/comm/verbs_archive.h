// The archive verbs: ArchDel, ArchIns, ArchQry and ArchUpd.  Codec as in
// verbs_backup.h, whose name rules they share.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"
#include "verbs_backup.h"

struct sess;
struct fileSpec;

#define VB_ARCHDEL_LEN 12
#define VB_ARCHINS_DATA 47
#define VB_ARCHQRY_DATA 67
#define VB_ARCHUPD_DATA 26

// The lowest server level that takes ArchUpd.
#define ARCHUPD_MIN_VERSION 3
#define ARCHUPD_MIN_RELEASE 1
#define ARCHUPD_MIN_LEVEL 2
#define ARCHUPD_MIN_SUBLEVEL 1

struct vbArchDel {
  uint32_t idHigh, idLow;
};
int vbBuildArchDel(unsigned char* buf, uint32_t capacity, const vbArchDel* in, uint32_t* length);
int vbReadArchDel(const void* verb, size_t avail, vbArchDel* out);

struct vbArchIns {
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;            // own case, not converted
  uint32_t copyGroup, mgmtClass;
  vbText owner;              // server code page
  vbText description;        // not converted
  vbText attr;
  uint32_t sizeHigh, sizeLow;
  uint8_t insertKind;
};
int vbBuildArchIns(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchIns* in, uint32_t* length);
int vbReadArchIns(const void* verb, size_t avail, vbArchIns* out);

struct vbArchQry {
  vbText node;               // upper-cased, server code page
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;            // patterns, as BackQry's
  uint32_t copyGroup, mgmtClass;
  vbText owner;              // pattern: wildcards, server code page
  uint8_t flag;
  DateTime lower1, upper1, lower2, upper2;
  vbText description;        // pattern: wildcards, not converted
};
int vbBuildArchQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchQry* in,
                   unsigned nameFlags, uint32_t* length);
int vbReadArchQry(const void* verb, size_t avail, vbArchQry* out);

struct vbArchUpd {
  uint32_t idHigh, idLow;
  uint16_t selector;
  vbText description;        // optional, server code page
  vbText attr;               // optional
  vbText second;             // optional, wildcards, not converted
};
int vbBuildArchUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchUpd* in, uint32_t* length);
int vbReadArchUpd(const void* verb, size_t avail, vbArchUpd* out);

// ---- client operations ----
int cuArchDel(sess* s, uint32_t idLow, uint32_t idHigh);
// owner and description may be null (empty texts).
int cuArchIns(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
              const char* owner, const char* description, const void* attr, uint32_t attrLen, uint32_t sizeLow,
              uint32_t sizeHigh, uint8_t insertKind);
int cuArchQry(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char* owner, uint8_t flag, const DateTime* lower1, const DateTime* upper1,
              const DateTime* lower2, const DateTime* upper2, const char* description);
// 58 without writing anything toward a server whose level is below
// 3.1.2.1 (the four numbers compared in order).
int cuArchUpd(sess* s, uint32_t idLow, uint32_t idHigh, const char* description, const void* attr,
              uint32_t attrLen, const char* second, uint16_t selector);
// Whether the session's server takes ArchUpd.
int cuServerTakesArchUpd(sess* s);
