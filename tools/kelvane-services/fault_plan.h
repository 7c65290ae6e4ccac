// Misbehaviour requested per URL through query parameters named kv_* (README.md lists
// them). Parsing is pure; safe from any thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>

struct FaultPlan {
  int64_t throttle = 0;        // kv_throttle: body bytes per second per answer; 0 = full speed
  int64_t stall_after = -1;    // kv_stall_after: stop sending after N body bytes, keep the connection
  int64_t stall_ms = 60000;    // kv_stall_ms: how long a stall lasts before the connection is closed
  int64_t drop_after = -1;     // kv_drop_after: close the connection after N body bytes
  std::optional<std::string> accept_ranges;  // kv_accept_ranges: Accept-Ranges value; "none" refuses ranges
  bool ignore_range = false;   // kv_ignore_range=1: range requests get 200 and the whole file
  int64_t extra_bytes = 0;     // kv_extra_bytes: 206 answers carry N bytes more than asked
  int64_t size_delta = 0;      // kv_size_delta: every stated size (length, range total) is off by N
  int64_t head_size_delta = 0; // kv_head_size_delta: HEAD answers state the size off by N
  int status = 0;              // kv_status: every answer has this status
  int get_status = 0;          // kv_get_status: GET answers have this status (HEAD is fine)
  int head_status = 0;         // kv_head_status: HEAD answers have this status (GET is fine)
  int redirect = 0;            // kv_redirect: N redirects (302) before the file is served
  std::string location;        // kv_location: answer 302 to this address (any text) instead
  bool zero_length = false;    // kv_zero_length=1: state Content-Length 0 and send no body
  std::string md5 = "base64";  // kv_md5: base64 (standard), hex, bad (a wrong digest) or none
  int64_t first = -1;          // kv_first: GET faults apply only to the first K GETs of the URL
};

// nullopt with *error on an unknown kv_ parameter or a bad value.
std::optional<FaultPlan> ParseFaults(const httplib::Params& params, std::string* error);
