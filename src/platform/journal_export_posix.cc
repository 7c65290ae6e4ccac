/*
 * Exports the journal by running journalctl with its standard output on the caller's file and its
 * standard error on a pipe. The pipe is read under the time limit, keeping its first few KiB. The
 * process is then waited for under the same deadline, and its exit code and first error line
 * become the FileStatus.
 */
#include "platform/journal_export.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child_process_posix.h"
#include "platform/program_lookup.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"

namespace platform {

FileStatus ExportJournal(JournalScope scope, std::chrono::hours since, int out_fd, std::chrono::milliseconds timeout) {
  auto program = FindProgram("journalctl");
  if (!program) return {FileStatus::Code::kNotFound, "journalctl not found", ENOENT};
  // The since value is relative to now: e.g. since 24 gives --since=-24h.
  std::vector<std::string> args = {program->string(), "--no-pager", "--quiet", "--output=short-iso-precise",
                                   "--since=-" + std::to_string(since.count()) + "h"};
  // An elevated run with a known desktop user filters by that user's uid; with desktop user id 0
  // it falls back to --user.
  if (scope == JournalScope::kSystem) args.push_back("--system");
  else if (IsElevated() && DesktopUserId() != 0) args.push_back("_UID=" + std::to_string(DesktopUserId()));
  else args.push_back("--user");

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return FileStatus::FromErrno(errno, "pipe");
  pid_t pid = -1;
  // search_path is false because FindProgram already gave the full path.
  int rc = internal::SpawnChild(args, /*search_path=*/false, -1, out_fd, err[1], &pid);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return FileStatus::FromErrno(rc, "cannot start journalctl");
  }
  // Standard output goes straight to the file; standard error (kept short) says why it failed.
  std::string stderr_text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{err[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(err[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Collection stops once 4096 bytes are held, but reading goes on so journalctl does not block
    // on a full pipe; the last chunk may take the text up to 1023 bytes past 4096.
    if (stderr_text.size() < 4096) stderr_text.append(buf, static_cast<size_t>(got));
  }
  ::close(err[0]);
  internal::ChildEnd end = internal::WaitChild(pid, deadline);
  if (end.timed_out) return {FileStatus::Code::kIoError, "journalctl ran too long", ETIMEDOUT};
  if (end.exit_code == 0) return {};
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string first = stderr_text.substr(0, stderr_text.find('\n'));
  return {FileStatus::Code::kIoError, "journalctl: " + first, end.exit_code};
}

}  // namespace platform
