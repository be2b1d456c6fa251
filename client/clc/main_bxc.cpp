// The command-line client.
#include "bxcmain.h"
#include "clcutil.h"

int main(int argc, char** argv) { bxcExit(bxcmain(argc, argv)); }
