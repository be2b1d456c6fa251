// RESTORE IMAGE.
#pragma once

struct sess;

// 0 after the restore (its failures are reported, not returned), -1 for a
// refusal, or the code of the session check, of the image object or of
// opening the plug-in (reported; message 1168 follows an image object that
// cannot be made).
int BxcRestoreImage(sess* session);
