/*
 * Holds one Snapshot behind a mutex: every setter and reader takes the same lock, so a Copy never
 * mixes fields written by different calls. ResultCodeText formats from a single Copy.
 * CurrentRunRecord returns the instance registered with base::Current.
 */
#include "installer/run/run_record.h"

#include <fmt/format.h>

#include "base/current.h"

namespace installer {

// Replaces the code, the four detail codes and message and message_1; message_2 and
// current_component keep their earlier values.
void RunRecord::Record(const StepResult& result) {
  std::lock_guard lock(mu_);
  record_.code = result.code;
  record_.details = result.details;
  record_.message = result.message;
  record_.message_1 = result.message_1;
}

void RunRecord::SetCode(InstallResult code) {
  std::lock_guard lock(mu_);
  record_.code = code;
}

bool RunRecord::SetCodeIfNone(InstallResult code) {
  std::lock_guard lock(mu_);
  // kSuccess also means nothing recorded yet. After SetCode(kX), SetCodeIfNone(kY) returns false
  // and kX stays.
  if (record_.code != InstallResult::kSuccess) return false;
  record_.code = code;
  return true;
}

void RunRecord::SetCurrentComponent(const std::string& name) {
  std::lock_guard lock(mu_);
  record_.current_component = name;
}

InstallResult RunRecord::code() const {
  std::lock_guard lock(mu_);
  return record_.code;
}

RunRecord::Snapshot RunRecord::Copy() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::string RunRecord::ResultCodeText() const {
  // One Copy, so the code and all four details come from the same moment; formatting runs outside
  // the lock.
  const Snapshot r = Copy();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", ToInt(r.code), r.details[0], r.details[1], r.details[2],
                     r.details[3]);
}

RunRecord& CurrentRunRecord() { return base::Current<RunRecord>::Require("RunRecord"); }

}  // namespace installer
