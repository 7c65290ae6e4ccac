// The run's record: the result the run ends with, the detail codes and messages that go
// with it, and the component being worked on. The process object owns it and hands it to the
// install task and the front ends; they change it only through the methods below, and
// readers take a Snapshot, which is never torn (a reader that sees a code finds the details
// recorded with it). Every method is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "installer/engine/install_result.h"

namespace installer {

class RunRecord {
 public:
  struct Snapshot {
    InstallResult code = InstallResult::kSuccess;
    std::array<int32_t, 4> details{};  // detail codes 0 to 3
    std::string message, message_1, message_2;
    std::string current_component;
  };

  RunRecord() = default;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // A step's outcome: its code, detail codes 0-3 and messages 0-1 replace those recorded.
  void Record(const StepResult& result);
  // The run ends with `code`; the details and messages recorded with the last step stay.
  void SetCode(InstallResult code);
  // SetCode, but only while no result is recorded (kSuccess); true when it set `code`.
  bool SetCodeIfNone(InstallResult code);
  void SetCurrentComponent(const std::string& name);

  InstallResult code() const;
  Snapshot Copy() const;
  // "code-<code>-d0-<d0>-d1-<d1>-d2-<d2>-d3-<d3>" of the record now.
  std::string ResultCodeText() const;

 private:
  mutable std::mutex mu_;
  Snapshot record_;
};

// The run's record, owned by the process object and registered by it as the current one
// (base::Current) for its lifetime, for the front ends and reports that read it deep in their
// calls. Aborts when no owner registered one.
RunRecord& CurrentRunRecord();

}  // namespace installer
