# SPDX-License-Identifier: BSD-2-Clause-Patent
# shellcheck shell=bash
# Sourced by scripts/demo.sh and scripts/test.sh (which set $me): each step
# runs in a session of its own, so its process group is its PID, and is sent
# TERM should the script die without a word (setpriv's parent-death signal).
# INT, TERM and HUP to the script end the step under way (TERM to its group,
# KILL if it has not ended 10 s later) and wait for it,
# call on_signal_hook if the script defines one, and exit with 128+N.
#
# The script's own stdout and stderr are kept as $step_out and $step_err
# when this is sourced: a signal that comes while a step's output goes to a
# log is reported on the terminal, not in that log.

step_pid=""
exec {step_out}>&1 {step_err}>&2

# run COMMAND...: the step, waited for; its status is run's. Its stdin is
# /dev/null (bash gives one to a background command).
run() {
  setsid setpriv --pdeathsig TERM "$@" &
  _wait_step $!
}

# run_with_input COMMAND...: as run, the step reading the script's stdin
# (a terminal, for an interactive step).
run_with_input() {
  setsid setpriv --pdeathsig TERM "$@" <&0 &
  _wait_step $!
}

_wait_step() {
  step_pid=$1
  local status=0
  wait "$step_pid" 2>/dev/null || status=$?  # bash need not report a step a signal ended
  step_pid=""
  return "$status"
}

_end_step_on_signal() {
  trap '' INT TERM HUP
  if [[ -n $step_pid ]]; then
    kill -TERM -- "-$step_pid" 2>/dev/null || kill -TERM "$step_pid" 2>/dev/null || true
    # A step that has not ended 10 s after TERM is killed, group and all, so
    # that the script's own end never waits on it for ever. (bash reaps the
    # step as soon as it ends, so kill -0 stops finding it then.)
    local polls=0
    while kill -0 "$step_pid" 2>/dev/null && (( polls < 100 )); do
      sleep 0.1
      polls=$((polls + 1))
    done
    if kill -0 "$step_pid" 2>/dev/null; then
      # shellcheck disable=SC2154  # $me is the sourcing script's
      echo "$me: the step under way did not end within 10 s of SIGTERM: killed" >&"$step_err"
      kill -KILL -- "-$step_pid" 2>/dev/null || kill -KILL "$step_pid" 2>/dev/null || true
    fi
    wait "$step_pid" 2>/dev/null || true
  fi
  if declare -F on_signal_hook >/dev/null; then
    on_signal_hook 1>&"$step_out" 2>&"$step_err"
  fi
  echo "$me: ended by SIG$1" >&"$step_err"
  exit "$2"
}
trap '_end_step_on_signal INT 130' INT
trap '_end_step_on_signal TERM 143' TERM
trap '_end_step_on_signal HUP 129' HUP
