// Command lines and pseudo-protocol URLs shared by the component setup and the hand-off to
// the store: building "--name "value" " command lines from a name→value map, splitting such
// a line into the arguments a program receives, parsing "scheme://path?k=v" URLs, and
// registering the product's URL scheme. Stateless; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace installer {

using ArgumentMap = std::map<std::string, std::string>;  // ascending byte order of names

// --name "value" pairs in name order, each followed by a blank; backslashes in a value are
// doubled and double quotes escaped; an empty value is written as "".
std::string BuildCommandLine(const ArgumentMap& args);

// Splits a command line into arguments the way a Windows program's runtime does (quotes
// group, backslashes escape only before a quote), so that a program started on Linux with
// the result sees exactly what it would see on Windows.
std::vector<std::string> SplitCommandLine(const std::string& line);

struct PseudoProtocol {
  std::string path;                                      // up to the last '?', or empty
  std::unordered_map<std::string, std::string> params;   // later duplicates win; not decoded
};
PseudoProtocol ParsePseudoProtocol(const std::string& url);

// Writes the scheme's registry entries (description, "URL Protocol", DefaultIcon,
// shell\open\command) and a desktop handler for x-scheme-handler/<scheme> that runs
// `executable`. True when every registry value was written.
bool RegisterUrlProtocol(const std::string& scheme, const std::string& description, const std::string& executable);

}  // namespace installer
