// Test stand-in for the identity library: "a1" succeeds only for the flag named by
// FAKE_VORID_ACCEPT_FLAG (default: any); "b" writes an identity that tells what "a1" got.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string g_seen;
}

extern "C" __attribute__((visibility("default"))) int a1(const char* app_key, int zero, const char* e1,
                                                        const char* params, const char* e2, int flag) {
  const char* accept = std::getenv("FAKE_VORID_ACCEPT_FLAG");
  if (accept && std::atoi(accept) != flag) return 7;
  g_seen = std::string(app_key) + "|" + std::to_string(zero) + "|" + params + "|" + std::to_string(flag);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int b(const char* app_key, char* buffer, int size) {
  std::string id = "ID:" + g_seen;
  if (static_cast<int>(id.size()) >= size) id.resize(static_cast<size_t>(size) - 1);
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return 0;
}
