// What an operation of the platform layer came to, for the file helpers and the registry
// store alike: ok, not found (the file, key or value is not there), refused (it is there but
// may not be used, or the operation does not apply to it), or an I/O error (the medium or the
// store itself failed: a full disk, a damaged database). `message` names the path or key and
// the reason when not ok. A plain value; nothing here throws.
#pragma once

#include <string>
#include <utility>

namespace platform {

struct Status {
  enum class Code { kOk, kNotFound, kRefused, kIoError };
  Code code = Code::kOk;
  std::string message;
  int error = 0;  // errno of the failed system call, when one failed

  bool ok() const { return code == Code::kOk; }
  bool not_found() const { return code == Code::kNotFound; }

  static Status Ok() { return {}; }
  static Status NotFound(std::string message) { return {Code::kNotFound, std::move(message), 0}; }
  static Status Refused(std::string message) { return {Code::kRefused, std::move(message), 0}; }
  static Status IoError(std::string message, int error = 0) { return {Code::kIoError, std::move(message), error}; }
  // A failed system call: kNotFound for ENOENT, else kIoError; `what` names the step and path.
  static Status FromErrno(int err, const std::string& what);
};

}  // namespace platform
