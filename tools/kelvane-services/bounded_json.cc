/*
 * Parses JSON without exceptions after a linear scan rejects text nested deeper than
 * kMaxJsonDepth. Inside a string, a backslash skips the next character, so an escaped quote does
 * not end the string.
 */
#include "bounded_json.h"

nlohmann::json ParseBoundedJson(std::string_view text) {
  // The nesting is measured before parsing; brackets inside strings do not count.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, sixty-four nested "[" pass and the sixty-fifth returns a discarded
      // value at once.
      if (++depth > kMaxJsonDepth) return nlohmann::json::value_t::discarded;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // The false argument turns parse errors into a discarded value instead of an exception.
  return nlohmann::json::parse(text, nullptr, false);
}
