/*
 * Parses the arguments of `serve` against one table of options, where each row holds the option's
 * name, its help text and a setter that stores and checks the value. ParseServeOptions looks up
 * each argument in that table and calls its setter, and ServeOptionsHelp prints the same table, so
 * the parser and the help text cannot drift apart. Options that are not given keep the defaults of
 * ServeOptions.
 */
#include "serve_options.h"

#include <charconv>
#include <functional>

#include "platform/sandbox.h"

namespace {

struct OptionRow {
  const char* name;
  const char* meaning;
  std::function<bool(ServeOptions&, const std::string&)> set;
};

// from_chars must consume the whole text and the value must lie in 0..65535. "80x", "-1" and
// "70000" are all rejected, and *port is left unchanged on failure.
bool ParsePort(const std::string& text, int* port) {
  int v = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 65535) return false;
  *port = v;
  return true;
}

// The table is built once, on first use. Path setters reject an empty value, and the analytics
// behaviour must be one of four words.
const std::vector<OptionRow>& Rows() {
  static const std::vector<OptionRow> rows = {
      {"--files", "DIR  folder served under /files/",
       [](ServeOptions& o, const std::string& v) { o.files_dir = v; return !v.empty(); }},
      {"--http-port", "P  HTTP port (default 8080, 0: any free port)",
       [](ServeOptions& o, const std::string& v) { return ParsePort(v, &o.http_port); }},
      {"--https-port", "P  HTTPS port (default 8443, 0: any free port)",
       [](ServeOptions& o, const std::string& v) { return ParsePort(v, &o.https_port); }},
      {"--ready-file", "FILE  written with {\"http_port\",\"https_port\",\"ca_file\",\"analytics_port\"} once listening",
       [](ServeOptions& o, const std::string& v) { o.ready_file = v; return !v.empty(); }},
      {"--state-dir", "DIR  certificates and service data (default /var/lib/kelvane-services in the sandbox)",
       [](ServeOptions& o, const std::string& v) { o.state_dir = v; return !v.empty(); }},
      {"--bind", "ADDR  address to listen on (default 127.0.0.1)",
       [](ServeOptions& o, const std::string& v) { o.bind_address = v; return !v.empty(); }},
      {"--release", "DIR  release folder (release.json and archives) that the update service describes",
       [](ServeOptions& o, const std::string& v) { o.release_dir = v; return !v.empty(); }},
      {"--update-answer", "FILE  answer of the update service, sent as it is",
       [](ServeOptions& o, const std::string& v) { o.update_answer_file = v; return !v.empty(); }},
      {"--installer", "FILE  newer installer that the policy service offers (signed on the fly)",
       [](ServeOptions& o, const std::string& v) { o.installer_file = v; return !v.empty(); }},
      {"--installer-version", "V  version that the newer installer's signature names (default 99.0.0.0)",
       [](ServeOptions& o, const std::string& v) { o.installer_version = v; return !v.empty(); }},
      {"--signing-key", "FILE  Ed25519 private key (PEM) for installer signatures (default: the one made in the state folder)",
       [](ServeOptions& o, const std::string& v) { o.signing_key_file = v; return !v.empty(); }},
      {"--analytics-port", "P  analytics TCP port (default: the AnalyticsPort setting, 8081, or a free port when that is taken; 0: any free port)",
       [](ServeOptions& o, const std::string& v) { return ParsePort(v, &o.analytics_port); }},
      {"--analytics-behaviour", "B  analytics answer: ok (result 0), fail (-1), silent (close), stall",
       [](ServeOptions& o, const std::string& v) { o.analytics_behaviour = v; return v == "ok" || v == "fail" || v == "silent" || v == "stall"; }},
  };
  return rows;
}

}  // namespace

std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& args, std::string* error, bool* help) {
  ServeOptions o;
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // --help ends parsing at once, even with arguments still unread, but only if it is reached
    // before an earlier bad argument has returned an error.
    if (name == "--help" || name == "-h") {
      *help = true;
      return std::nullopt;
    }
    // "--name=value" splits at the first '='. "--files=" therefore gives an empty value, which the
    // setter rejects, and "--help=x" becomes an unknown option.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& r : Rows()) {
      if (name == r.name) row = &r;
    }
    if (!row) {
      *error = "unknown option " + name;
      return std::nullopt;
    }
    // Without '=', the next argument is taken as the value whatever it looks like: "--files
    // --bind" sets files_dir to "--bind".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "missing value for " + name;
        return std::nullopt;
      }
      value = args[++i];
    }
    // A repeated option simply overwrites the earlier value.
    if (!row->set(o, value)) {
      *error = "bad value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  // The default state folder is filled in only after the loop, so only an absent --state-dir gets
  // it.
  if (o.state_dir.empty()) o.state_dir = platform::MapSystemPath("/var/lib/kelvane-services");
  return o;
}

std::string ServeOptionsHelp() {
  std::string out;
  for (const OptionRow& r : Rows()) out += std::string("  ") + r.name + " " + r.meaning + "\n";
  return out;
}
