// JSON parsing of everything the stand-in receives or reads (request bodies, behaviours, the
// update answer file) with a bound on nesting: a deeply nested text would overflow the stack
// of the recursive copy and dump that follow. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

// Deepest nesting of arrays and objects accepted.
inline constexpr int kMaxJsonDepth = 64;

// The parsed value; a discarded value (is_discarded()) for text that is not JSON or nests
// deeper than kMaxJsonDepth.
nlohmann::json ParseBoundedJson(std::string_view text);
