#include <unistd.h>

#include <cstdio>

#include "installer/boot.h"

int main(int argc, char** argv) {
  int code = installer::RunInstaller(argc, argv);
  // Detached reporting threads may still run; end without tearing down statics under them.
  fflush(nullptr);
  _exit(code);
}
