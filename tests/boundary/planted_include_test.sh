#!/usr/bin/env bash
# The check of operating-system headers fails on a planted include and only there: each case
# plants one line into a temporary copy of src/ (never into the tree) and runs the check on it.
set -uo pipefail

source_root=${1:?usage: planted_include_test.sh <source-root>}
check="$source_root/scripts/check-os-headers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-os-headers-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$source_root/src" "$work/src"

failures=0
# A source of the installer outside the plugin, wherever the installer's folders put it.
installer_source=$(cd "$work" && find src/installer -name '*.cc' -not -path '*/unpack_plugin/*' | sort | head -n 1)
# case <what> <file> <line to plant> <expected exit status>
case_() {
  local what=$1 file=$2 line=$3 expected=$4
  local target="$work/$file"
  if [[ ! -f "$target" ]]; then
    echo "FAIL $what: $file is not in the tree"
    failures=$((failures + 1))
    return
  fi
  cp "$target" "$work/saved"
  # Planted after the first line, where includes usually start.
  sed -i "1a $line" "$target"
  local out status
  out=$("$check" "$work" 2>&1)
  status=$?
  cp "$work/saved" "$target"
  if [[ $status -ne $expected ]]; then
    echo "FAIL $what: exit status $status, expected $expected"
    echo "$out"
    failures=$((failures + 1))
  elif [[ $expected -eq 1 && "$out" != *"$file:2:"* ]]; then
    echo "FAIL $what: the planted line is not named ($file:2)"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $what"
  fi
}

# The copy as it is passes.
if out=$("$check" "$work" 2>&1); then
  echo "ok   the tree as it is"
else
  echo "FAIL the tree as it is: $out"
  failures=$((failures + 1))
fi

case_ "unistd.h in a base source"        src/base/ini.cc                '#include <unistd.h>'       1
case_ "sys/stat.h in a skinui header"    src/skinui/control.h           '#include <sys/stat.h>'     1
case_ "spaced dlfcn.h in the installer"  "$installer_source"             '#  include <dlfcn.h>'      1
case_ "quoted fcntl.h in segdl"          src/segdl/target_file.cc       '#include "fcntl.h"'        1
case_ "netinet/in.h in net"              src/net/curl_http.cc           '#include <netinet/in.h>'   1
case_ "pthread.h in pylora"              src/pylora/log_id.cc           '#include <pthread.h>'      1
case_ "poll.h in ipc"                    src/ipc/channel.cc             '#include <poll.h>'         1
case_ "the platform layer may"           src/platform/file.h            '#include <unistd.h>'       0
case_ "the extraction plugin may"        src/installer/unpack_plugin/kelvane_pack.cc '#include <sys/mman.h>' 0
case_ "a machine-fact reader may"        src/envinfo/os_facts.cc        '#include <unistd.h>'       0
case_ "our own net/ headers are no OS's" "$installer_source"             '#include "net/update_data.h"' 0
case_ "a commented-out include"          src/base/ini.cc                '// #include <unistd.h>'    0

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
