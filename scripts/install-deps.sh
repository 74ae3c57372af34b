#!/usr/bin/env bash
# Installs the Debian packages of the named groups:
#
#   bash scripts/install-deps.sh build          # what building the supervisor needs (the default)
#   bash scripts/install-deps.sh build test     # and what the tests need (scripts/test.sh)
#   bash scripts/install-deps.sh build bench    # and what the benchmarks need (bench/*.sh)
#   bash scripts/install-deps.sh all            # every group
#
# Idempotent: packages that are already installed are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

# The compiler, the build tools and the libraries the supervisor and the stand-in link.
build=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev libmodest-dev libyaml-cpp-dev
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
)
bench=(
  # The micro-benchmarks (MSUP_BENCH).
  libbenchmark-dev
  # The load generator, the reference proxy and the scripts' helpers.
  wrk nginx-light curl python3
)

groups=("$@")
((${#groups[@]})) || groups=(build)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    all) packages+=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
    *)
      echo "install-deps: unknown group '$group' (build, test, bench, all)" >&2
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
