// The Win32 surface the engine is written against. On Windows this would be
// the system headers; here it is the layer's own declarations, implemented
// over POSIX in platform/posix.
#pragma once
#ifdef _WIN32
#include <windows.h>
#else
#include "win/wintypes.h"
#include "win/winerror.h"
#include "win/winbase.h"
#include "win/winsync.h"
#include "win/winthread.h"
#include "win/wincon.h"
#include "win/winnls.h"
#include "win/winfile.h"
#include "win/winfs.h"
#include "win/winproc.h"
#include "win/winreg.h"
#include "win/winevt.h"
#include "win/winsys.h"
#include "win/winsec.h"
#include "win/winmap.h"
#include "win/winlib.h"
#include "win/winsecfile.h"
#include "win/winsock.h"
#include "win/winmsg.h"
#include "win/winnet.h"
#include "win/winnetapi.h"
#include "win/winbackup.h"
#include "win/winsvc.h"
#include "win/wintape.h"
#include "win/winpipe.h"
#include "win/winnb.h"
#include "win/wincpic.h"
#endif
