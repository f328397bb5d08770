# Sourced by the commands in tools/ and bench/: makes sure the Debian
# packages a command needs are installed, installing them when run as root
# and otherwise stopping with the line that installs them, and runs build
# steps quietly.

# i386_wanted ARGS...: whether this build makes the i386 flavour, from the
# configure arguments given and, failing those, from an existing build folder.
i386_wanted() {
  [ "$(uname -m)" = x86_64 ] || return 1
  local arg
  for arg in "$@"; do
    case $arg in
      -DPEEKUSER_PROBE_I386=OFF | -DPEEKUSER_PROBE_I386:BOOL=OFF) return 1 ;;
      -DPEEKUSER_PROBE_I386=ON | -DPEEKUSER_PROBE_I386:BOOL=ON) return 0 ;;
    esac
  done
  ! grep -qs '^PEEKUSER_PROBE_I386:BOOL=OFF$' "$build/CMakeCache.txt"
}

# need_packages PACKAGE...: each PACKAGE, and each ?PACKAGE only where
# this host's apt offers it (the matrix asks a tool that no package here
# has in its roots alone).
need_packages() {
  # Elsewhere than on Debian, CMake says what is missing.
  command -v dpkg-query >/dev/null || return 0
  local pkg name missing=() wanted=()
  for pkg in "$@"; do
    name=${pkg#\?}
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -qx 'install ok installed' &&
      continue
    if [ "$name" = "$pkg" ]; then missing+=("$name"); else wanted+=("$name"); fi
  done
  [ ${#missing[@]} -eq 0 ] && [ ${#wanted[@]} -eq 0 ] && return 0
  local log=${build:-build}/apt-get.log
  export DEBIAN_FRONTEND=noninteractive
  # Lists are fetched only where apt has none yet (a fresh container), not
  # at each run: another apt may hold their lock meanwhile.
  [ "$(id -u)" -ne 0 ] || [ ${#wanted[@]} -eq 0 ] || apt_has_lists ||
    quietly "$log" update_lists
  for name in "${wanted[@]}"; do
    if apt-cache show --no-all-versions "$name" >/dev/null 2>&1; then missing+=("$name"); fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    printf 'Missing Debian packages; install them with:\n  sudo apt-get install %s\n' \
      "${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]} (apt-get's output: $log)" >&2
  quietly "$log" apt_get_install "${missing[@]}"
}

# Whether apt has any package lists.
apt_has_lists() {
  local lists
  eval "$(apt-config shell lists Dir::State::lists/d)"
  compgen -G "${lists:-/var/lib/apt/lists/}*_Packages*" >/dev/null
}

# Updates apt's lists, once.
update_lists() {
  [ -n "${apt_lists_updated:-}" ] && return 0
  apt-get update -q || return
  apt_lists_updated=1
}

apt_get_install() {
  update_lists || return
  apt-get install -y -q "$@"
}

# What the build and the tests use (the tests read ELF headers with
# readelf, from binutils, which g++ brings).
build_packages() {
  echo cmake make g++ libgtest-dev
  i386_wanted "$@" && echo g++-multilib
  return 0
}

# What the platform matrix adds: what its kinds need on this host, as the
# matrix lists them (it is Python: need_packages python3 comes first), and
# clang with Debian's cross sysroots for the other architectures' guests
# (binutils' ld where lld cannot link).
matrix_packages() {
  PYTHONPATH=$(dirname "${BASH_SOURCE[0]}")/../matrix python3 -m peekuser_matrix.packages names |
    tr ' ' '\n' | sed 's/^/?/'
  echo clang lld
  local arch
  for arch in arm64 armhf riscv64 ppc64el s390x; do
    echo "libc6-dev-$arch-cross libstdc++-12-dev-$arch-cross"
  done
  echo binutils-riscv64-linux-gnu binutils-s390x-linux-gnu
}

# What the static checks, the manual page test, the browser test and the
# package test (lintian) add.
check_packages() {
  echo clang-tidy cppcheck clang-format pyflakes3 pycodestyle man-db chromium lintian
}

# quietly LOG COMMAND...: runs the command with its output in LOG, shown
# (and the caller stopped) only if it fails.
quietly() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
}
