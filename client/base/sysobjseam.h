// What sysObjCheckSupported asks of layers above the runtime: the session's
// server capabilities, the file subsystem's system-object availability and
// the CLUSTERNODE setting.  Those layers install their answers when they are
// set up; until then every query answers "not available" (and "not a
// cluster node").  Installing null puts a default back.
#pragma once

struct sess;

// The server capability bit that stands for system-object backup.
#define SYSOBJ_SERVER_CAPABILITY 15

// 1 when the session's server has the capability bit, else 0.
typedef int (*sysObjServerSupportsFn)(sess* session, int capabilityBit);
// 1 when the file subsystem reports system object `object` available.
typedef int (*sysObjAvailableFn)(int object);
// 1 when the client runs as a cluster node.
typedef int (*sysObjClusterNodeFn)(void);

void sysObjSeamInstall(sysObjServerSupportsFn serverSupports, sysObjAvailableFn available,
                       sysObjClusterNodeFn clusterNode);
// Back to the defaults.
void sysObjSeamReset();

int sysObjSeamServerSupports(sess* session, int capabilityBit);
int sysObjSeamAvailable(int object);
int sysObjSeamClusterNode();
