// Engine return codes shared by every subsystem (0 is success).
#pragma once

#define RC_OK 0
#define RC_ABORT_BY_USER 101
#define RC_NO_MEMORY 102
#define RC_FINISHED 121          // end of a list
#define RC_INVALID_SESS_STATE 136
#define RC_AUTH_FAILURE 137
#define RC_DATA_PRESENT 140
#define RC_PASSWD_EXPIRED 52
#define RC_NODE_NOT_REGISTERED 53
#define RC_LOCK_BUSY 932
#define RC_QUEUE_FULL 931
#define RC_UNCLOSED_QUOTE 177    // a quote not closed, or one inside an unquoted token
#define RC_TOKEN_TOO_LONG 937    // a token longer than its limit
