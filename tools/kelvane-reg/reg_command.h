// kelvane-reg: the registry store's command line, in the form of the Windows `reg`
// command that support staff know:
//   query KEY [/v NAME]
//   add KEY /v NAME /t TYPE /d DATA [/f]      (also: add KEY to create the key)
//   delete KEY [/v NAME] [/f]
//   export KEY FILE
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace regcli {
// Runs one command; output and errors go to the streams. Returns the exit code
// (0 success, 1 failure or not found).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace regcli
