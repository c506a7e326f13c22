# Shared by scripts/run and scripts/test: installs the Debian packages the
# build needs, only those missing, and checks that the caller can write the
# build tree. Everything here prints to standard error, because scripts/run
# hands standard output to the MCP client.

QV_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev)

# Installs the missing packages. Only this step needs root: a caller who is
# not root goes through sudo for it, and builds and runs as itself.
qv_install_packages() {
  local missing=()
  local p
  for p in "${QV_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "scripts/$(basename "$0"): missing Debian packages: ${missing[*]}; there is no sudo, so install them as root (apt-get install ${missing[*]}) and run this again" >&2
      exit 1
    fi
    sudo=(sudo)
    echo "scripts/$(basename "$0"): installing missing Debian packages through sudo: ${missing[*]}" >&2
  else
    echo "scripts/$(basename "$0"): installing missing Debian packages: ${missing[*]}" >&2
  fi
  "${sudo[@]}" apt-get update >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# Exits with one line on standard error when the caller cannot write the
# build tree `$1` (or, before it exists, the folder it would be made in):
# which user owns it, and what to do.
qv_check_build_tree() {
  local build="$1"
  local me
  me="$(id -un)"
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
  owner="$(stat -c %U "$blocked" 2>/dev/null || echo "another user")"
  local what="$blocked"
  [ -e "$build" ] && what="$build"
  echo "scripts/$(basename "$0"): $what belongs to $owner and cannot be written by $me, so the build cannot go on: hand it over (sudo chown -R $me: '$what') or run this as $owner" >&2
  exit 1
}

qv_jobs() {
  nproc 2>/dev/null || echo 2
}
