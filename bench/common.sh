# common.sh: shared by the load benchmarks of this folder (sourced, never run itself).

# Installs the Debian packages given (nothing when none), through sudo unless root.
install_packages() {
  [ $# -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" </dev/null
}

# Makes the scratch folder $work and the list $pids of started processes; both are
# cleaned up when the script exits (the processes stopped, the folder removed).
start_scratch() {
  work=$(mktemp -d)
  pids=()
  trap stop_scratch EXIT
}
stop_scratch() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# The median of the numbers on standard input (separated by blanks or new lines).
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
