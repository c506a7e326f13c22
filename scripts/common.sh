# Shared by scripts/run, scripts/test and scripts/check-compilers: installs
# the Debian packages a build needs, only those missing, checks that the
# caller can write the build tree, and keeps two builds off one tree.
# Everything here prints to standard error, because scripts/run hands
# standard output to the MCP client.

# What the programs' own build needs (scripts/run builds nothing else).
QV_SERVER_PACKAGES=(cmake ninja-build g++ libssl-dev libicu-dev)
# What the tests and benchmarks add (scripts/test, scripts/check-compilers).
QV_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev)

qv_me="scripts/$(basename "$0")"

# The caller's user name, or "user id <n>" when the user id has no entry in
# the password database (a container started with --user, many CI runners):
# such a user builds and runs like any other, the name is only for messages.
qv_user_name() {
  local name
  # id prints the bare number as well when it fails, so its output is kept
  # only on success.
  if name="$(id -un 2>/dev/null)"; then echo "$name"; else echo "user id $(id -u)"; fi
}

# `$1` quoted for a POSIX shell, so that a command holding it pastes as one
# command whatever the text holds (spaces, quotes, dollars).
qv_shell_quote() {
  local quote="'" escaped="'\\''"
  printf "'%s'" "${1//$quote/$escaped}"
}

# Whether this process has a controlling terminal, where sudo can ask for a
# password.
qv_has_terminal() {
  { true </dev/tty; } 2>/dev/null
}

# Installs the packages named in the arguments that are missing. Only this
# step needs root: a caller who is not root goes through sudo for it, and
# builds and runs as itself.
qv_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    # sudo refuses a user id that has no name. It reads a password from the
    # controlling terminal, so it is asked first without a prompt: when it wants
    # one and there is no terminal (an MCP client starting scripts/run), it could
    # only fail with errors of its own. The lists are refreshed in the command
    # given, because an image's apt lists are often empty.
    if ! command -v sudo >/dev/null 2>&1 || ! id -un >/dev/null 2>&1 \
      || { ! sudo -n true >/dev/null 2>&1 && ! qv_has_terminal; }; then
      echo "$qv_me: missing Debian packages: ${missing[*]}; $(qv_user_name) cannot install them through sudo here, so install them as root (apt-get update && apt-get install ${missing[*]}) and run this again" >&2
      exit 1
    fi
    sudo=(sudo)
    echo "$qv_me: installing missing Debian packages through sudo: ${missing[*]}" >&2
  else
    echo "$qv_me: installing missing Debian packages: ${missing[*]}" >&2
  fi
  "${sudo[@]}" apt-get update >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# Exits with one line on standard error when the caller cannot write the
# build tree `$1` (or, before it exists, the folder it would be made in):
# which user owns it, and a command that hands it over.
qv_check_build_tree() {
  local build="$1"
  local blocked=""
  if [ -e "$build" ]; then
    blocked="$(find "$build" ! -writable -print -quit 2>/dev/null || true)"
    if [ -z "$blocked" ] && [ ! -w "$build" ]; then blocked="$build"; fi
  else
    local parent
    parent="$(dirname "$build")"
    while [ ! -e "$parent" ]; do parent="$(dirname "$parent")"; done
    if [ ! -w "$parent" ]; then blocked="$parent"; fi
  fi
  [ -z "$blocked" ] && return 0
  local owner
  owner="$(stat -c %U "$blocked" 2>/dev/null || echo UNKNOWN)"
  if [ "$owner" = UNKNOWN ]; then
    owner="user id $(stat -c %u "$blocked" 2>/dev/null || echo "?")"
  fi
  local what="$blocked"
  [ -e "$build" ] && what="$build"
  # sudo refuses a user without a name, and such a user has no login group
  # either: its chown is given to run as root, with both ids, as is anyone's
  # where there is no sudo.
  local hand_over
  if ! id -un >/dev/null 2>&1; then
    hand_over="as root: chown -R $(id -u):$(id -g) $(qv_shell_quote "$what")"
  elif ! command -v sudo >/dev/null 2>&1; then
    hand_over="as root: chown -R $(id -un): $(qv_shell_quote "$what")"
  else
    hand_over="sudo chown -R $(id -un): $(qv_shell_quote "$what")"
  fi
  echo "$qv_me: $what belongs to $owner and cannot be written by $(qv_user_name), so the build cannot go on: hand it over ($hand_over) or run this as $owner" >&2
  exit 1
}

# Takes the build lock of tree `$1` on descriptor 9, waiting (and saying so in
# one line) while another build of the same tree runs. The lock belongs to the
# open descriptor, which the build tools inherit: a build whose caller went
# away (a client that gave up and killed its shell) keeps the tree until the
# build ends. Taking the lock of another tree lets go of this one; so does
# `exec 9>&-`, which scripts/run does before it starts the server.
qv_lock_build_tree() {
  local build="$1"
  mkdir -p "$build"
  exec 9>>"$build/.build-lock"
  if ! flock -n 9; then
    echo "$qv_me: another build of $build is running; waiting for it to end" >&2
    flock 9
  fi
}

# Stops in one line, before anything is installed or created, when the path
# of the clone `$1` holds a character that CMake cannot configure a build
# under: it fails there with errors of its own (a parse error, a package not
# found, `\` read as `/`, an output path it does not allow). Says in one line
# when the path holds one that ninja's reading of the compiler's dependency
# lists stops at: ninja then takes every object for out of date, and each
# build compiles everything.
qv_check_clone_path() {
  case "$1" in
    *[\"\;\|\\\<\>\#\[\]]*)
      echo "$qv_me: the path $1 holds one of the characters \" ; | \\ < > # [ ], which CMake cannot configure a build under, so the clone cannot be built there: keep it in a folder whose path holds none of them" >&2
      exit 1
      ;;
    *[\'\&\*\?\`\^]*)
      echo "$qv_me: the path $1 holds one of the characters ' & * ? \` ^, which ninja cannot follow in header dependencies, so every build compiles everything again (a minute or more); a clone in a folder whose path holds none of them builds only what changed" >&2
      ;;
  esac
}

qv_jobs() {
  nproc 2>/dev/null || echo 2
}
