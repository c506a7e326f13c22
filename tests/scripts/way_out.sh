#!/usr/bin/env bash
# Runs copies of scripts/run, scripts/test and scripts/check-compilers in the
# setups a new user meets, against stub commands, and checks the line each
# prints on standard error and its exit status. A line that gives a command to
# paste is pasted, as it says, and the script run again must then go on.
# Usage: tests/scripts/way_out.sh ROOT
# The stubs are written out with $ expansions of their own.
# shellcheck disable=SC2016
set -euo pipefail
src="$1/scripts"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# The users the cases run as reach their clones through it.
chmod 755 "$work"

# The real commands the scripts and the stubs use. Nothing else is on the
# scripts' PATH, so that a sudo of this machine is never found.
bins="$work/bin"
mkdir "$bins"
for tool in bash sh env dirname basename stat find flock mkdir grep nproc chown chmod true id cat; do
  ln -s "$(type -P "$tool")" "$bins/$tool"
done

# A package is installed when the state lists it.
cat >"$bins/dpkg-query" <<'EOF'
#!/bin/sh
for p; do :; done
if grep -qxF "$p" "$QV_STUB_STATE/installed" 2>/dev/null; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $p" >&2
exit 1
EOF
# apt-get as on an image whose lists are empty: install finds no package until
# update has run.
cat >"$bins/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$QV_STUB_STATE/apt-get.log"
case "$1" in
  update) : >"$QV_STUB_STATE/lists"; exit 0 ;;
  install) shift ;;
  *) exit 100 ;;
esac
for p; do
  case "$p" in -*) continue ;; esac
  if [ ! -e "$QV_STUB_STATE/lists" ]; then echo "E: Unable to locate package $p" >&2; exit 100; fi
  echo "$p" >>"$QV_STUB_STATE/installed"
done
EOF
# Configuring writes build.ninja; building writes a server that ends at once.
cat >"$bins/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ]; then
  mkdir -p "$2/mcp"
  printf '#!/bin/sh\n' >"$2/mcp/quorvalent-mcp"
  chmod +x "$2/mcp/quorvalent-mcp"
  exit 0
fi
while [ "$1" != -B ]; do shift; done
mkdir -p "$2"
: >"$2/build.ninja"
EOF
printf '#!/bin/sh\n' >"$bins/ctest"
chmod +x "$bins/dpkg-query" "$bins/apt-get" "$bins/cmake" "$bins/ctest"

# A sudo that acts without a password (or with one it has cached). Both sudos
# log their arguments, so that a case can tell whether it was run with -n.
sudo_acts='#!/bin/sh
echo "$*" >>"$QV_STUB_STATE/sudo.log"
[ "$1" = -n ] && shift
exec "$@"'
# A sudo that wants a password, which it reads from the controlling terminal.
sudo_refuses='#!/bin/sh
echo "$*" >>"$QV_STUB_STATE/sudo.log"
if [ "$1" = -n ]; then echo "sudo: a password is required" >&2; exit 1; fi
if ! { true </dev/tty; } 2>/dev/null; then
  echo "sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper" >&2
  echo "sudo: a password is required" >&2
  exit 1
fi
printf "[sudo] password: " >/dev/tty
read -r password </dev/tty
exec "$@"'

server="cmake ninja-build g++ libssl-dev libicu-dev"
tests="libgtest-dev libgmock-dev libbenchmark-dev"
all_packages="$server $tests clang libclang-rt-dev"
stops="the characters \" ; | \\ < > # [ ], a line feed, or a CMake variable reference (\${, \$ENV{, \$CACHE{ and the like), which CMake cannot configure a build under, so the clone cannot be built there: keep it in a folder whose path holds none of them"
rebuilds="the characters ' & * ? \` ^ or a tab, which ninja cannot follow in header dependencies, so every build compiles everything again (a minute or more); a clone in a folder whose path holds none of them builds only what changed"

# A build tree that its user cannot write needs another user id. As root, the
# cases run as real ones: a user id that has no name, and nobody. Otherwise
# the tree is made read-only for the user running this, who stands for both.
if [ "$(id -u)" -eq 0 ]; then
  as_root=1
  nameless_uid=12345
  while getent passwd "$nameless_uid" >/dev/null; do nameless_uid=$((nameless_uid + 1)); done
  nameless_gid="$nameless_uid"
  named="$(getent passwd nobody | cut -d: -f1)" || named=""
  tree_owner=root
else
  as_root=0
  echo "not root: the chown lines are checked, but not pasted, as they are to be run by root or through sudo" >&2
  nameless_uid="$(id -u)"
  nameless_gid="$(id -g)"
  named="$(id -un 2>/dev/null)" || named=""
  tree_owner="${named:-user id $nameless_uid}"
fi

# `$1` quoted for a POSIX shell, written apart from the scripts' own quoting,
# which the cases check.
sh_quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# Whether a terminal can be made here: there is none in a chroot or a mount
# namespace without /dev/pts, and the cases that need one are skipped there.
if ! command -v script >/dev/null; then
  no_terminal="no script(1) to make one"
elif ! no_terminal="$(script -qec 'true </dev/tty' /dev/null </dev/null 2>&1 >/dev/null)"; then
  no_terminal="${no_terminal:-script(1) failed}"
else
  no_terminal=""
fi

failures=0
n=0
fail() {
  echo "FAIL: $label: $*" >&2
  failures=$((failures + 1))
}

# An id for the user a case stands for: user id $1, group id $2, name $3 (none
# when empty, and then -un fails as it does for such a user).
stub_id() {
  local name="echo $1; exit 1"
  [ -z "$3" ] || name="printf '%s\\n' $(sh_quote "$3")"
  cat >"$dir/bin/id" <<EOF
#!/bin/sh
case "\$1" in
  -un) $name ;;
  -g) echo $2 ;;
  *) echo $1 ;;
esac
EOF
  chmod +x "$dir/bin/id"
}

# Whether file $2 holds the line $1 (which may hold a tab).
has_line() {
  local line
  while IFS= read -r line; do [ "$line" = "$1" ] && return 0; done <"$2"
  return 1
}

# What the case's script printed, without the warning that its clone's path
# makes every build compile everything, which a stopping case may print first.
printed_beside_warning() {
  local line warning="scripts/$script: the path $clone holds one of $rebuilds" out=""
  while IFS= read -r line; do
    [ "$line" = "$warning" ] || out+="${out:+$'\n'}$line"
  done <"$dir/err"
  printf '%s' "$out"
}

# Runs the case's script once more, after its line was pasted: it must go on.
runs_after_paste() {
  local status=0
  launch || status=$?
  if [ "$status" -ne 0 ] || has_line "$expected" "$dir/err"; then
    fail "after pasting the line, exit $status: $(cat "$dir/err")"
  fi
}

# Runs the script of the case, as its user, started as $start says: by an MCP
# client without a controlling terminal (client), by one that sits in a
# terminal, with a pipe on standard input (client-tty), or by a person in a
# terminal, which is standard input too (person).
launch() {
  local cmd=(env -i PATH="$dir/bin:$bins" QV_STUB_STATE="$dir/state" "$clone/scripts/$script")
  if [ -n "$as_uid" ]; then
    cmd=(setpriv --reuid="$as_uid" --regid="$as_gid" --clear-groups "${cmd[@]}")
  fi
  if [ "$start" = client ]; then
    setsid -w "${cmd[@]}" </dev/null >/dev/null 2>"$dir/err"
    return
  fi
  {
    [ "$start" = client-tty ] && printf ': | '
    printf '%q ' "${cmd[@]}"
    printf '2>%q\n' "$dir/err"
  } >"$dir/in-terminal"
  # The password the stub sudo reads from the terminal.
  printf 'secret\n' | setsid -w script -qec "bash $(sh_quote "$dir/in-terminal")" /dev/null >/dev/null
}

# One setup of the table below.
#   script: run, test or check-compilers
#   who:    root, alice (a named user) or nameless (user id 12345 without a
#           name), through a stub id; tree-named, tree-nameless or
#           tree-backslash (a user named DOMAIN\user), a user who cannot write
#           the build tree, which the script finds already made
#   sudo:   none, acts, or refuses (wants a password, which it reads from the
#           terminal where there is one)
#   start:  client, client-tty or person, as launch says
#   folder: what the clone's folder name holds
#   status: the exit status; on 1 the line is all that is printed, beside the
#           warning about a path that makes every build compile everything
#   paste:  packages or chown, the command the line gives, run as it says
#   line:   the line expected on standard error, with {clone} (a line feed
#           shown as \n), {tree}, {qtree} (quoted for a shell), {uid}, {gid},
#           {name} and {owner} standing for what they name
case_() {
  script="$1" who="$2" sudo="$3" start="$4" folder="$5" status="$6" paste="$7" expected="$8"
  label="scripts/$script, $who, sudo $sudo, $start, folder \"clone${folder//$'\n'/\\n}\""
  n=$((n + 1))
  dir="$work/$n"
  clone="$dir/clone$folder"
  if [ "$start" != client ] && [ -n "$no_terminal" ]; then
    echo "skipped: $label: no terminal can be made here ($no_terminal)" >&2
    return
  fi
  mkdir -p "$dir/bin" "$dir/state" "$clone/scripts"
  cp "$src/common.sh" "$src/run" "$src/test" "$src/check-compilers" "$clone/scripts/"
  chmod -R a+rX "$dir"
  case "$sudo" in
    acts) printf '%s\n' "$sudo_acts" >"$dir/bin/sudo" ;;
    refuses) printf '%s\n' "$sudo_refuses" >"$dir/bin/sudo" ;;
  esac
  [ -e "$dir/bin/sudo" ] && chmod +x "$dir/bin/sudo"
  as_uid="" as_gid=""
  local uid=0 name=root tree="$clone/build/release"
  case "$who" in
    root | alice | nameless)
      [ "$who" = alice ] && uid=1000 name=alice
      [ "$who" = nameless ] && uid=12345 name=""
      stub_id "$uid" "$uid" "$name"
      ;;
    tree-named | tree-nameless | tree-backslash)
      tr ' ' '\n' <<<"$all_packages" >"$dir/state/installed"
      mkdir -p "$tree"
      if [ "$who" = tree-named ]; then
        if [ -z "$named" ]; then
          echo "skipped: $label: no user with a name to run it as" >&2
          return
        fi
        name="$named"
        [ "$as_root" = 1 ] && as_uid="$(id -u "$named")" as_gid="$(id -g "$named")"
      else
        uid="$nameless_uid" name=""
        [ "$as_root" = 1 ] && as_uid="$nameless_uid" as_gid="$nameless_gid"
        if [ "$who" = tree-backslash ]; then
          # A name the password database cannot give here: the stub id gives
          # it to the user id without a name.
          name='DOMAIN\user'
          stub_id "$nameless_uid" "$nameless_gid" "$name"
        elif [ "$as_root" = 0 ]; then
          # The numbers of this user, as if it had no name.
          stub_id "$nameless_uid" "$nameless_gid" ""
        fi
      fi
      [ "$as_root" = 1 ] || chmod a-w "$tree"
      ;;
  esac
  chmod a+rwx "$dir/state"
  expected="${expected//\{clone\}/${clone//$'\n'/\\n}}"
  expected="${expected//\{tree\}/$tree}"
  expected="${expected//\{qtree\}/$(sh_quote "$tree")}"
  expected="${expected//\{uid\}/$uid}"
  expected="${expected//\{gid\}/$nameless_gid}"
  expected="${expected//\{name\}/$name}"
  expected="${expected//\{owner\}/$tree_owner}"

  local before after got=0
  before="$(find "$clone" | sort)"
  launch || got=$?
  if [ "$got" -ne "$status" ]; then fail "exit $got, not $status: $(cat "$dir/err")"; return; fi
  if [ "$status" -ne 0 ]; then
    if [ "$(printed_beside_warning)" != "$expected" ]; then fail "printed $(cat "$dir/err")"; return; fi
  elif ! has_line "$expected" "$dir/err"; then
    fail "no line $expected in: $(cat "$dir/err")"
    return
  fi
  # scripts/run started by a client never lets sudo prompt.
  if [ "$script" = run ] && [ "$start" != person ] && grep -qv '^-n ' "$dir/state/sudo.log" 2>/dev/null; then
    fail "sudo was run without -n: $(cat "$dir/state/sudo.log")"
    return
  fi

  local pasted
  case "$paste" in
    -)
      if [ "$status" -ne 0 ]; then
        # Stopped before anything: no package asked for, nothing made.
        after="$(find "$clone" | sort)"
        [ "$before" = "$after" ] || fail "the clone changed: $after"
        [ ! -e "$dir/state/apt-get.log" ] || fail "apt-get ran: $(cat "$dir/state/apt-get.log")"
      fi
      ;;
    packages)
      pasted="$(sed -n 's/.*, so install them as root (\(.*\)) and run this again$/\1/p' "$dir/err")"
      # The stub apt-get needs no root; the real one would be run as root.
      if ! env -i PATH="$bins" QV_STUB_STATE="$dir/state" sh -c "$pasted" >/dev/null 2>"$dir/paste.err"; then
        fail "pasting $pasted failed: $(cat "$dir/paste.err")"
        return
      fi
      runs_after_paste
      ;;
    chown)
      [ "$as_root" = 1 ] || return 0
      pasted="$(sed -n 's/.*: hand it over (\(.*\)) or run this as .*$/\1/p' "$dir/err")"
      # "as root: <command>" is run as root; "sudo <command>" through a sudo that acts.
      printf '%s\n' "$sudo_acts" >"$dir/paste-sudo"
      chmod +x "$dir/paste-sudo"
      mkdir "$dir/paste-bin"
      ln -s "$dir/paste-sudo" "$dir/paste-bin/sudo"
      if [ "$who" = tree-backslash ]; then
        # chown as it would find the name in the password database.
        cat >"$dir/paste-bin/chown" <<EOF
#!/bin/sh
[ "\$1" = -R ] && shift
if [ "\$1" != $(sh_quote "$name:") ]; then echo "chown: invalid user: '\$1'" >&2; exit 1; fi
exec $(type -P chown) -R $as_uid:$as_gid "\$2"
EOF
        chmod +x "$dir/paste-bin/chown"
      fi
      if ! env -i PATH="$dir/paste-bin:$bins" sh -c "${pasted#as root: }" 2>"$dir/paste.err"; then
        fail "pasting $pasted failed: $(cat "$dir/paste.err")"
        return
      fi
      runs_after_paste
      ;;
  esac
}

#     script           who             sudo     start       folder    status paste     line
case_ run              alice           none     client      ""        1      packages  "scripts/run: missing Debian packages: $server; alice cannot install them through sudo here, so install them as root (apt-get update && apt-get install $server) and run this again"
case_ run              alice           refuses  client      ""        1      packages  "scripts/run: missing Debian packages: $server; alice cannot install them through sudo here, so install them as root (apt-get update && apt-get install $server) and run this again"
case_ run              alice           refuses  client-tty  ""        1      packages  "scripts/run: missing Debian packages: $server; alice cannot install them through sudo here, so install them as root (apt-get update && apt-get install $server) and run this again"
case_ test             nameless        acts     client      ""        1      packages  "scripts/test: missing Debian packages: $server $tests; user id 12345 cannot install them through sudo here, so install them as root (apt-get update && apt-get install $server $tests) and run this again"
case_ run              alice           acts     client      ""        0      -         "scripts/run: installing missing Debian packages through sudo: $server"
case_ run              alice           acts     client-tty  ""        0      -         "scripts/run: installing missing Debian packages through sudo: $server"
case_ run              alice           refuses  person      ""        0      -         "scripts/run: installing missing Debian packages through sudo: $server"
case_ test             alice           refuses  client-tty  ""        0      -         "scripts/test: installing missing Debian packages through sudo: $server $tests"
case_ check-compilers  alice           refuses  client-tty  ""        0      -         "scripts/check-compilers: installing missing Debian packages through sudo: $all_packages"
case_ run              tree-nameless   acts     client      ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by user id {uid}, so the build cannot go on: hand it over (as root: chown -R {uid}:{gid} {qtree}) or run this as {owner}"
case_ run              tree-named      acts     client      ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (sudo chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              tree-named      none     client      ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (as root: chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              tree-named      refuses  client-tty  ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (as root: chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              tree-named      refuses  person      ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (sudo chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              tree-backslash  none     client      ""        1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (as root: chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              tree-named      acts     client      "'"       1      chown     "scripts/run: {tree} belongs to {owner} and cannot be written by {name}, so the build cannot go on: hand it over (sudo chown -R '{name}': {qtree}) or run this as {owner}"
case_ run              root            none     client      '"'       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ test             root            none     client      ';'       1      -         "scripts/test: the path {clone} holds one of $stops"
case_ check-compilers  root            none     client      '|'       1      -         "scripts/check-compilers: the path {clone} holds one of $stops"
case_ run              root            none     client      "\\"      1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      "<"       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      ">"       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      "#"       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      "["       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      "]"       1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      $'\n'     1      -         "scripts/run: the path {clone} holds one of $stops"
case_ test             root            none     client      $'\nx'    1      -         "scripts/test: the path {clone} holds one of $stops"
case_ run              root            none     client      '${'      1      -         "scripts/run: the path {clone} holds one of $stops"
case_ test             root            none     client      '$ENV{H}' 1      -         "scripts/test: the path {clone} holds one of $stops"
case_ run              root            none     client      '$CACHE{' 1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      '$a.b+{'  1      -         "scripts/run: the path {clone} holds one of $stops"
case_ run              root            none     client      "'"       0      -         "scripts/run: the path {clone} holds one of $rebuilds"
case_ test             root            none     client      '^'       0      -         "scripts/test: the path {clone} holds one of $rebuilds"
case_ run              root            none     client      $'\t'     0      -         "scripts/run: the path {clone} holds one of $rebuilds"
case_ run              root            none     client      '$a:{ $$' 0      -         "scripts/run: starting quorvalent-mcp: it answers MCP messages on standard input and output; end of input (Ctrl-D) stops it"

[ "$failures" -eq 0 ]
