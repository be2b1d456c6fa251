// QUERY FILESPACE and DELETE FILESPACE (also FILESYSTEM, DRIVE, VOLUME).
#pragma once
#include "ctobj.h"
#include "sess.h"

// The numbered list of the table's file spaces in the sorted order: 0, or
// 124 without a table.
int BxcListFilespaces(ctObject* table, serverFsEntry** sorted);
// 0, -1 when the table cannot be loaded, or the sign-on's code.
int BxcQueryFilespace(sess* session);
// 0, 1 (quit), -1, 20 (in use), 27 (not allowed) or the server's code.
int BxcDeleteFilespace(sess* session);
