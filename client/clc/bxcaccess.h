// QUERY ACCESS, DELETE ACCESS and SET ACCESS: the node's access rules on
// the server, listed, picked by number and defined.
#pragma once

// Delete mode 0 lists (QUERY ACCESS), 1 lists and revokes the rules picked
// (DELETE ACCESS): 0, 101 (quit), 121 (nothing revoked), 102 or the
// server's code.
int BxcAccessRules(int deleteMode);
// SET ACCESS type spec node: 0, 1 (usage or refusal) or the server's code.
int BxcSetAccess();
