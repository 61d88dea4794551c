// The installer executable.
#include "app/main/installer_main.h"

int main(int argc, char** argv) { return installerMain(argc, argv); }
