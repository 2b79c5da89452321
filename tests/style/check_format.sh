#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Fails when a C or C++ source differs from what clang-format 14 makes of it
# under the tree's .clang-format, naming each such file and how many of its
# lines would change, and prints the command that formats them.
#
# Usage: check_format.sh [--clang-format PROGRAM] ROOT [FILE...]
#   ROOT   a git work tree; without FILEs, its tracked *.c, *.cpp and *.h
#   FILE   a path under ROOT to check instead (each finds the .clang-format
#          of its own folder or the nearest one above it)
set -euo pipefail
me=check_format.sh
usage() { echo "usage: $me [--clang-format PROGRAM] ROOT [FILE...]" >&2; exit 2; }

program=
if [[ ${1:-} == --clang-format ]]; then
  [[ -n ${2:-} ]] || usage
  program=$2
  shift 2
fi
(( $# >= 1 )) || usage
[[ $1 != -* ]] || usage
root=$1
shift
[[ -d $root ]] || { echo "$me: $root is not a folder" >&2; exit 2; }
cd "$root"
root=$PWD

# The layout differs between clang-format versions; .clang-format is written
# for 14, the version scripts/install-deps.sh installs.
if [[ -z $program ]]; then
  program=$(command -v clang-format-14 || command -v clang-format || true)
  [[ -n $program ]] || { echo "$me: clang-format 14 is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
fi
version=$("$program" --version 2>/dev/null) || { echo "$me: $program does not run" >&2; exit 2; }
[[ $version =~ version\ 14\. ]] || { echo "$me: $program is not clang-format 14: ${version%%$'\n'*}" >&2; exit 2; }

if (( $# )); then
  files=("$@")
else
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "$me: $root is not a git work tree" >&2; exit 2; }
  [[ -f .clang-format ]] || { echo "$me: $root has no .clang-format" >&2; exit 2; }
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
fi

plural() { (( $1 == 1 )) && echo "$1 $2" || echo "$1 $3"; }
unformatted=() broken=() checked=0
for f in "${files[@]}"; do
  # A tracked file deleted in the work tree (a change under way) is not a fault.
  [[ -f $f ]] || continue
  checked=$((checked + 1))
  if ! formatted=$("$program" --style=file "$f" 2>&1); then
    broken+=("$f: ${formatted%%$'\n'*}")
    continue
  fi
  # clang-format's output has no final newline when the input has none, so
  # both sides are compared as the shell reads them.
  if [[ $formatted != "$(cat "$f")" ]]; then
    changed=$(diff <(printf '%s\n' "$formatted") "$f" | grep -c '^>' || true)
    unformatted+=("$f ($(plural "$changed" line lines))")
  fi
done

for b in "${broken[@]}"; do echo "$me: clang-format failed on $b" >&2; done
if (( ${#unformatted[@]} )); then
  echo "$me: ${#unformatted[@]} of $(plural "$checked" file files) not formatted as .clang-format says:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "$me: to format the tree, in $root: git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 $(basename "$program") -i" >&2
fi
(( ${#unformatted[@]} == 0 && ${#broken[@]} == 0 )) || exit 1
echo "$me: $(plural "$checked" file files) formatted as .clang-format says"
