#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs shellcheck (following sourced files, -x) over the shell scripts and
# fails on any finding, naming each file that has one; shellcheck's own
# report says the line and the rule.
#
# Usage: check_shell.sh [--shellcheck PROGRAM] ROOT [FILE...]
#   ROOT   a git work tree, where shellcheck runs (sourced paths are read
#          from there); without FILEs, its tracked *.sh files and the tracked
#          files without an extension that start with a sh or bash #! line
#          (the git hooks, .ci/run)
#   FILE   a path under ROOT to check instead
set -euo pipefail
me=check_shell.sh
usage() { echo "usage: $me [--shellcheck PROGRAM] ROOT [FILE...]" >&2; exit 2; }

program=shellcheck
if [[ ${1:-} == --shellcheck ]]; then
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
command -v "$program" >/dev/null || { echo "$me: $program is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }

if (( $# )); then
  files=("$@")
else
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "$me: $root is not a git work tree" >&2; exit 2; }
  files=()
  while IFS= read -r f; do
    [[ -f $f ]] || continue  # deleted in the work tree: a change under way
    base=${f##*/}
    if [[ $base == *.sh ]]; then
      files+=("$f")
    elif [[ $base != *.* ]] && head -n1 -- "$f" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)'; then
      files+=("$f")
    fi
  done < <(git ls-files)
fi
(( ${#files[@]} )) || { echo "$me: no shell scripts to check" >&2; exit 1; }

# Status 1: findings; 2 to 4: the program could not run.
status=0
report=$("$program" -x -f gcc -- "${files[@]}" 2>&1) || status=$?
if (( status > 1 )); then
  echo "$me: $program failed (status $status): ${report%%$'\n'*}" >&2
  exit 2
fi
if (( status == 1 )) || [[ -n $report ]]; then
  printf '%s\n' "$report" >&2
  mapfile -t named < <(cut -d: -f1 <<<"$report" | sort -u)
  echo "$me: ${#named[@]} of ${#files[@]} scripts have shellcheck findings: ${named[*]}" >&2
  exit 1
fi
echo "$me: ${#files[@]} scripts pass shellcheck"
