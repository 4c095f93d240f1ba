// imp_scan: the scanner process for one IMP device, started by the server
// with the device number as its only argument.
#include "scanner.h"
#include "scanner_commands.h"

int main(int argc, char** argv) { return scanner_main(argc, argv, scanner_commands()); }
