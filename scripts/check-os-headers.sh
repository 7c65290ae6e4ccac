#!/usr/bin/env bash
# Fails when a source file above src/platform includes a header of the operating system's
# interface (files, descriptors, sockets, processes, threads, signals, shared objects, users).
# Those calls belong behind src/platform; the layers above reach the system through it.
#
# Left out on purpose: the extraction plugin (src/installer/unpack_plugin), a shared library
# that works on its own descriptors, and the machine-fact readers of src/envinfo.
#
# Usage: check-os-headers.sh [source-root]   (default: the checkout this script lives in)
# Prints one "file:line: #include ..." per offending line; exit status 1 when there is one,
# 2 when the root holds no src/ folder.
set -euo pipefail

root=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"}
if [[ ! -d "$root/src" ]]; then
  echo "check-os-headers: no src/ folder under $root" >&2
  exit 2
fi

# Folders above the platform layer, and the paths inside them that may keep their system calls.
layers=(base segdl net ipc pylora localdb skinui installer envinfo)
allowed='^src/(installer/unpack_plugin|envinfo)/'

# The operating system's headers: POSIX and Linux interfaces. The plain names are matched in
# either include form; the folder ones only in <...>, since "net/..." is also our own library.
plain='(unistd|fcntl|dlfcn|pthread|poll|signal|dirent|pwd|grp|spawn|sched|semaphore|termios|netdb|ifaddrs|mntent|mqueue|aio|syslog|ftw|fts|glob|libgen|utime|utmp|utmpx|wait|shadow|execinfo|ucontext|link|elf|paths|err|sysexits)\.h'
folders='(sys|netinet|arpa|net|linux|asm|bits|scsi)/[A-Za-z0-9_./]+\.h'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*([<\"]${plain}[>\"]|<${folders}>)"

found=0
cd "$root"
for layer in "${layers[@]}"; do
  [[ -d "src/$layer" ]] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    [[ "$file" =~ $allowed ]] && continue
    echo "$hit"
    found=1
  done < <(grep -rnE --include='*.h' --include='*.cc' --include='*.cpp' --include='*.hpp' --include='*.c' \
             "$pattern" "src/$layer" || true)
done

if ((found)); then
  echo "check-os-headers: the lines above include an operating-system header above src/platform;" \
       "move those calls behind an interface in src/platform (Linux code in *_posix.cc)." >&2
  exit 1
fi
echo "check-os-headers: no operating-system header above src/platform"
