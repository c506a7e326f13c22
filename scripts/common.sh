# Shared by scripts/run and scripts/test: installs the Debian packages the
# build needs, only those missing. Everything here prints to standard error,
# because scripts/run hands standard output to the MCP client.

QV_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev)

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
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

qv_jobs() {
  nproc 2>/dev/null || echo 2
}
