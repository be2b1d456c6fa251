// mtprobe: tests a tape drive through the Win32 tape functions.
#include "gp.h"

int main(int argc, char** argv) { return mtprobeMain(argc, argv); }
