// Export of the systemd journal (the Linux counterpart of the Windows event logs): the
// system journal or the desktop user's journal, from a given number of hours back until
// now, as text lines ("2026-12-14T02:15:26.045123+0000 host unit[pid]: message") written
// to an open file. Runs journalctl (found with FindProgram) and waits for it, at most
// `timeout`. Stateless; safe from any thread.
#pragma once

#include <chrono>

#include "platform/private_files.h"

namespace platform {

enum class JournalScope {
  kSystem,  // journalctl --system
  kUser,    // the desktop user's journal (--user; _UID=<desktop user> when elevated)
};

// error: ENOENT when journalctl is missing, ETIMEDOUT when it ran too long, else journalctl's
// non-zero exit code (message: its first line of standard error).
FileStatus ExportJournal(JournalScope scope, std::chrono::hours since, int out_fd,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace platform
