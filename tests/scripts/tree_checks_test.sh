#!/usr/bin/env bash
# The tree checks that scripts/test runs first, each against small trees made
# here: what they must refuse and what they must let pass.
set -uo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS TEXT COMMAND...: the command exits with STATUS and, for a
# refusal, prints TEXT.
expect() {
  local status=$1 text=$2 out code
  shift 2
  out=$("$@" 2>&1)
  code=$?
  if [[ $code -ne $status || ( -n $text && $out != *"$text"* ) ]]; then
    echo "FAIL: $* exited $code (wanted $status${text:+ with \"$text\"}); it printed:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

# A src/ tree whose base/ holds one file with the given include line.
src_with_include() {
  local tree=$work/src-$RANDOM
  mkdir -p "$tree/base" "$tree/api" "$tree/engine"
  : >"$tree/api/frame.hpp"
  : >"$tree/engine/supervisor.hpp"
  : >"$tree/base/result.hpp"
  printf '#include <string>\n%s\n' "$1" >"$tree/base/text.cpp"
  echo "$tree"
}

expect 1 'base/ may not include api/frame.hpp' "$scripts/check-includes" "$(src_with_include '#include "api/frame.hpp"')"
expect 1 'base/ may not include api/frame.hpp' "$scripts/check-includes" "$(src_with_include '#include "../api/frame.hpp"')"
expect 1 'base/ may not include api/frame.hpp' "$scripts/check-includes" "$(src_with_include '#include "./../api/frame.hpp"')"
expect 1 'base/ may not include engine/supervisor.hpp' "$scripts/check-includes" "$(src_with_include '#include <engine/supervisor.hpp>')"
expect 1 'base/ may not include engine/supervisor.hpp' "$scripts/check-includes" "$(src_with_include '#  include<engine/supervisor.hpp>')"
expect 0 '' "$scripts/check-includes" "$(src_with_include '#include "result.hpp"')"
expect 0 '' "$scripts/check-includes" "$(src_with_include '#include "base/result.hpp"')"
# A system header whose folder shares a layer's name.
expect 0 '' "$scripts/check-includes" "$(src_with_include '#include <net/if.h>')"
# Includes that reach a file by a way the check cannot follow.
for include in '#include "../../src/api/frame.hpp"' '#include <../src/api/frame.hpp>' \
  '#include "../../../etc/x.h"'; do
  expect 1 'it leaves src/' "$scripts/check-includes" "$(src_with_include "$include")"
done
for include in '#include FRAME_HEADER' '#include \' '/* x */ #include FRAME' '%:include FRAME'; do
  expect 1 'a macro include cannot be checked' "$scripts/check-includes" "$(src_with_include "$include")"
done
expect 1 'base/ may not include api/frame.hpp' "$scripts/check-includes" "$(src_with_include '/* x */ # include "api/frame.hpp"')"
expect 1 'base/ may not include api/frame.hpp' "$scripts/check-includes" "$(src_with_include '%:include "api/frame.hpp"')"
# Words that only mention an include.
expect 0 '' "$scripts/check-includes" "$(src_with_include '// see the #include FRAME rule')"

# A git tree holding one file of the given size at the given path.
tree_with_file() {
  local tree=$work/git-$RANDOM
  mkdir -p "$tree/$(dirname "$1")"
  head -c "$2" /dev/zero >"$tree/$1"
  git -C "$tree" init -q
  git -C "$tree" add -A
  echo "$tree"
}

expect 1 'powershell: 1048577 bytes' "$scripts/check-large-files" "$(tree_with_file powershell 1048577)"
expect 1 'build/a.exe' "$scripts/check-large-files" "$(tree_with_file build/a.exe 3000000)"
expect 0 '' "$scripts/check-large-files" "$(tree_with_file small.bin 1048576)"
expect 0 '' "$scripts/check-large-files" "$(tree_with_file tests/fixtures/big.bin 3000000)"

((failures == 0)) && echo "tree checks: all cases pass"
((failures == 0))
