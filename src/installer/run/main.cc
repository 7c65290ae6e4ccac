#include "installer/run/process.h"

int main(int argc, char** argv) {
  installer::Process process;
  return process.RunInstaller(argc, argv);
}
