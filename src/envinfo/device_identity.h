// The device-identity value from the maker's identity library ("vorid.dll", a shared
// library loaded at run time with its exports "a1" to initialise and "b" to read the
// identity). When the library is missing or fails, the value is empty.
// A DeviceIdentity holds the loaded library, so it is an owned object (the installer's
// LibraryObjects owns the run's one; tools and tests make their own). Safe from any thread;
// the library stays loaded until the object is destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "envinfo/product_facts.h"
#include "platform/checked_library.h"

namespace envinfo {

// The library's parameter text: {"key":"value",...} in key order, with quotation marks,
// backslashes and control characters escaped.
std::string EncodeIdentityParams(const std::map<std::string, std::string>& params);

class DeviceIdentity {
 public:
  // First attempt: the library in `module_dir` with {"GUID": device id} and flag 1; second:
  // the library in `exe_dir` with empty parameters and flag 0.
  // The library is loaded only when it passes platform::CheckedLibrary's file checks.
  DeviceIdentity(std::filesystem::path module_dir, std::filesystem::path exe_dir);
  // The library beside this code's module, then beside the program.
  static std::shared_ptr<DeviceIdentity> BesideThisProgram();
  ~DeviceIdentity() = default;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  // The cached value, else initialises (again on each call until it succeeds) and reads.
  std::string Query(const std::string& device_id, const std::string& app_key);
  // Query with the device id and application key of `facts`.
  std::string Query(ProductFacts& facts);

 private:
  bool Attempt(const std::filesystem::path& dir, const std::string& app_key, const std::string& params, int flag);

  std::filesystem::path module_dir_, exe_dir_;
  std::mutex cache_mu_;
  std::string cached_;
  std::mutex init_mu_;
  bool initialised_ = false;
  std::string kept_app_key_;
  std::mutex lib_mu_;
  platform::CheckedLibrary lib_;
  std::mutex record_mu_;
  std::string record_;
};

}  // namespace envinfo
