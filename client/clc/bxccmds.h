// The CANCEL, SET and SHOW commands of the console client.
#pragma once
#include "sess.h"

// Each answers the chosen branch's result, 1 for a subcommand no branch
// handles (SHOW: 0).
int BxcCancelCmd(sess* session);
int BxcCancelRestore(sess* session);
int BxcSetCmd(sess* session);
int BxcShowCmd(sess* session);
void BxcShowDevelopers();
// checkSession, a failure reported here: 0 or its code.
int bxcSignOn(sess* session, int wantServerOptions);

// The pause between two steps of the credits, in milliseconds; it keeps
// its value from one SHOW DEVELOPERS to the next.
extern int bxcCreditsPause;
