// "log_id" of an event record: a new random GUID as 36 upper-case characters
// (8-4-4-4-12 hex digits, version 4). Random bytes are drawn from OpenSSL in batches per
// thread; a forked child draws afresh, so no two processes hand out the same bytes.
// Safe from any thread.
#pragma once

#include <string>

namespace pylora {

std::string NewLogId();

}  // namespace pylora
