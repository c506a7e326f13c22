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

# Where sudo may ask for a password: `terminal`, wherever there is a
# controlling terminal (the scripts people run); `stdin`, only where standard
# input is that terminal too. scripts/run sets `stdin`: an MCP client that sits
# in a terminal starts it with a pipe on standard input, and a prompt would
# land on the client's terminal while the client waits for its handshake.
qv_sudo_prompt=terminal

# Whether sudo may ask for a password here.
qv_sudo_may_ask() {
  if [ "$qv_sudo_prompt" = stdin ] && [ ! -t 0 ]; then return 1; fi
  qv_has_terminal
}

# Sets `qv_sudo` to the sudo command that can act for this user here, or
# returns 1 when there is none: no sudo, a user id without a name (which sudo
# refuses), or a sudo that wants a password where it may not ask for one.
# Where it may not ask, it is only ever run with -n, so it never prompts.
qv_find_sudo() {
  qv_sudo=()
  command -v sudo >/dev/null 2>&1 && id -un >/dev/null 2>&1 || return 1
  if qv_sudo_may_ask; then
    qv_sudo=(sudo)
  elif sudo -n true >/dev/null 2>&1; then
    qv_sudo=(sudo -n)
  else
    return 1
  fi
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
  qv_sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    # A sudo that cannot act here could only fail with errors of its own. The
    # lists are refreshed in the command given, because an image's apt lists
    # are often empty.
    if ! qv_find_sudo; then
      echo "$qv_me: missing Debian packages: ${missing[*]}; $(qv_user_name) cannot install them through sudo here, so install them as root (apt-get update && apt-get install ${missing[*]}) and run this again" >&2
      exit 1
    fi
    echo "$qv_me: installing missing Debian packages through sudo: ${missing[*]}" >&2
  else
    echo "$qv_me: installing missing Debian packages: ${missing[*]}" >&2
  fi
  "${qv_sudo[@]}" apt-get update >&2
  "${qv_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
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
  # A user without a name has no login group either: its chown names both
  # ids. The chown goes through sudo only where sudo can act for this user
  # here; elsewhere it is given to run as root.
  local hand_over
  if ! id -un >/dev/null 2>&1; then
    hand_over="as root: chown -R $(id -u):$(id -g) $(qv_shell_quote "$what")"
  elif ! qv_find_sudo; then
    hand_over="as root: chown -R $(qv_shell_quote "$(id -un)"): $(qv_shell_quote "$what")"
  else
    hand_over="sudo chown -R $(qv_shell_quote "$(id -un)"): $(qv_shell_quote "$what")"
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
# of the clone `$1` holds what CMake cannot configure a build under: it fails
# there with errors of its own (a parse error, a package not found, `\` read
# as `/`, an output path it does not allow, a variable reference expanded or
# left unterminated, a line feed written into build.ninja). Says in one line
# when the path holds a character that ninja's reading of the compiler's
# dependency lists stops at: ninja then takes every object for out of date,
# and each build compiles everything.
qv_check_clone_path() {
  # CMake reads `$` and `{`, with only these characters between them, as the
  # start of a variable reference: ${, $ENV{, $CACHE{ and the like. Spelled
  # out, so that no locale widens the range.
  local name_chars='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_.+-'
  local reference="\\\$[$name_chars]*\\{"
  # A line feed is shown as \n, so that the message stays one line.
  local shown="${1//$'\n'/\\n}"
  if [[ "$1" == *[\"\;\|\\\<\>\#\[\]$'\n']* || "$1" =~ $reference ]]; then
    echo "$qv_me: the path $shown holds one of the characters \" ; | \\ < > # [ ], a line feed, or a CMake variable reference (\${, \$ENV{, \$CACHE{ and the like), which CMake cannot configure a build under, so the clone cannot be built there: keep it in a folder whose path holds none of them" >&2
    exit 1
  fi
  if [[ "$1" == *[\'\&\*\?\`\^$'\t']* ]]; then
    echo "$qv_me: the path $1 holds one of the characters ' & * ? \` ^ or a tab, which ninja cannot follow in header dependencies, so every build compiles everything again (a minute or more); a clone in a folder whose path holds none of them builds only what changed" >&2
  fi
}

qv_jobs() {
  nproc 2>/dev/null || echo 2
}
