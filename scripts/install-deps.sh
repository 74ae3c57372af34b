#!/usr/bin/env bash
# Installs the Debian packages of the named groups:
#
#   bash scripts/install-deps.sh build          # what building the supervisor needs (the default)
#   bash scripts/install-deps.sh build test     # and what the tests need (scripts/test.sh)
#   bash scripts/install-deps.sh build bench    # and what the benchmarks need (bench/*.sh)
#   bash scripts/install-deps.sh windows        # the Windows cross-build, Wine and the release archives
#   bash scripts/install-deps.sh all            # every group
#
# Idempotent: packages that are already installed are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

# The compiler, the build tools and the libraries the supervisor and the stand-in link.
build=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev libmodest-dev libyaml-dev
  nlohmann-json3-dev libfmt-dev
)
test=(
  libgtest-dev libgmock-dev
  # The format check.
  clang-format
  # The TLS test makes certificates and connects with the command-line client.
  openssl
  # Reference readers: YAML 1.1 (the instance program's reading of config.yml) and HTML5.
  python3 python3-yaml python3-html5lib
  # The browser test: Debian's browser driven from node.
  chromium nodejs
  # Fuzzing (scripts/fuzz.sh): clang 14 and its runtimes, libFuzzer included (-fsanitize=fuzzer).
  clang-14 libclang-rt-14-dev
  # The release archives' test (tests/release/archives_test.sh): a minimal root of an older
  # Debian release, entered with unshare; python3 reads the status JSON.
  debootstrap util-linux
)
bench=(
  # The micro-benchmarks (MSUP_BENCH).
  libbenchmark-dev
  # The load generator, the reference proxy and the scripts' helpers.
  wrk nginx-light curl python3
  # Profiles and instruction counts of the benchmarks (perf record, callgrind).
  linux-perf valgrind
)
# The Windows build (scripts/build-windows.sh): the MinGW-w64 compilers of the posix thread model
# (std::thread, std::mutex), zlib for Windows and Wine to run the tests; the header-only libraries
# and the GoogleTest sources it compiles for Windows; the tools of the dependency recipe (the other
# sources come from Debian's source packages via apt-get source). zip packs the release archives;
# the end-to-end test under Wine (tests/windows/wine_scenario.sh) uses curl, openssl and python3.
windows=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  libboost1.81-dev nlohmann-json3-dev libfmt-dev googletest
  cmake ninja-build ccache make perl xz-utils zip curl openssl python3
)

groups=("$@")
((${#groups[@]})) || groups=(build)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    all) packages+=("${build[@]}" "${test[@]}" "${bench[@]}" "${windows[@]}") ;;
    *)
      echo "install-deps: unknown group '$group' (build, test, bench, windows, all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
