// The process entry: hands the host's argument vector to the program shell.
#include "windows/shell.h"

int main(int argc, char** argv) { return kipo::WinMain(argc, argv); }
