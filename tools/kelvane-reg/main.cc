/*
 * Passes the arguments after the program name to regcli::Run and exits with its code.
 */
#include <iostream>

#include "reg_command.h"

int main(int argc, char** argv) {
  return regcli::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
