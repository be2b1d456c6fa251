// DFS junction data: not in place yet, so no block.
#include "mechstub.h"

MECH_NO_BLOCK(NTMSDfs)
