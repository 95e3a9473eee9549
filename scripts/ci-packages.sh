#!/usr/bin/env bash
# CI: the Debian packages. Builds the libraries shared (with the tests, which must pass in this
# build too) and the reference from the header comments (packaged as libquill-doc), makes the .deb
# packages with cpack, installs them with apt-get (which brings their
# declared dependencies), builds an example from the installed development package once through
# find_package(Quill) and once through pkg-config, runs both builds against a loopback server, and
# removes the packages again, also when a step fails. Needs root (or sudo) for apt-get.
# Usage: scripts/ci-packages.sh; QUILL_PACKAGES_DIR picks the build tree (default build/packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${QUILL_PACKAGES_DIR:-$root/build/packages}
packages=(libquill0 libquill-dev quill-get quill-download libquill-doc)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

scratch=$(mktemp -d)
server_pid=
# The packages of the list that are installed now.
installed_packages() {
  for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "$package"
    fi
  done
}
remove_packages() {
  local installed
  mapfile -t installed < <(installed_packages)
  if [ ${#installed[@]} -gt 0 ]; then
    echo "=== removing ${installed[*]}"
    "${sudo[@]}" apt-get purge -y -q "${installed[@]}" >/dev/null
  fi
}
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
  remove_packages
}
trap cleanup EXIT

echo "=== shared build with the tests"
rm -rf "$dir"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DBUILD_TESTING=ON -DQUILL_BUILD_BENCH=OFF -DQUILL_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
(cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 600)

echo "=== reference (Doxygen; a warning fails it)"
cmake --build "$dir" --target docs

echo "=== packages"
# Every installed file must belong to a package: one installed without a COMPONENT would be left
# out of all of them.
cmake --install "$dir" --prefix "$scratch/unspecified" --component Unspecified >/dev/null
if [ -d "$scratch/unspecified" ] && [ -n "$(find "$scratch/unspecified" ! -type d)" ]; then
  echo "installed without a component (add COMPONENT to its install rule):"
  find "$scratch/unspecified" ! -type d
  exit 1
fi
(cd "$dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
debs=("$dir"/*.deb)
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages, got ${#debs[@]}"; exit 1; }

echo "=== installing"
# A left-over installation from an interrupted run would hide a missing file.
remove_packages
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${debs[@]}" >"$scratch/apt.log" 2>&1; then
  cat "$scratch/apt.log"
  exit 1
fi
mapfile -t now < <(installed_packages)
[ ${#now[@]} -eq ${#packages[@]} ] || { echo "installed: ${now[*]}"; exit 1; }
dpkg-query -W "${packages[@]}"
command -v quill-get quill-download
quill-get -V

reference=/usr/share/doc/libquill-doc/html
for page in index.html GetFile_8cpp-example.html; do
  [ -f "$reference/$page" ] || { echo "missing $reference/$page"; exit 1; }
done

example=/usr/share/doc/libquill-dev/examples/GetFile.cpp
[ -f "$example" ] || { echo "missing $example"; exit 1; }

# The flags a careful application builds with; the headers must not make it fail.
strict=(-std=c++20 -Wall -Wextra -Wpedantic -Werror)

echo "=== example through find_package(Quill)"
mkdir -p "$scratch/cmake"
cat >"$scratch/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(QuillExample LANGUAGES CXX)
# No standard set here: Quill::quill carries C++20 itself.
find_package(Quill 0.1 REQUIRED)
add_executable(get-file $example)
target_link_libraries(get-file PRIVATE Quill::quill)
CMAKE
cmake -S "$scratch/cmake" -B "$scratch/cmake/build" -G Ninja >/dev/null
cmake --build "$scratch/cmake/build" >/dev/null

echo "=== example through pkg-config"
pkg-config --modversion quill
# shellcheck disable=SC2046  # the flags are words
g++ "${strict[@]}" -o "$scratch/get-file-pc" "$example" $(pkg-config --cflags --libs quill)

echo "=== every installed example through pkg-config, warnings as errors, g++ and clang++"
examples=(/usr/share/doc/libquill-dev/examples/*.cpp)
[ ${#examples[@]} -ge 8 ] || { echo "only ${#examples[@]} examples installed"; exit 1; }
for compiler in g++ clang++; do
  for source in "${examples[@]}"; do
    # shellcheck disable=SC2046  # the flags are words
    "$compiler" "${strict[@]}" -o "$scratch/example" "$source" $(pkg-config --cflags --libs quill) ||
      { echo "$compiler: $source does not build from the installed package"; exit 1; }
  done
  echo "$compiler: ${#examples[@]} examples built"
done

echo "=== both builds against a loopback server"
# The demo server of the build tree serves /demo.bin, generated bytes of the size asked for.
size=3000000
port_file="$scratch/port"
"$dir/tools/quill-demo-server" --port 0 --port-file "$port_file" --size $size --rate 1000000000 \
  >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$port_file")/demo.bin"
for program in "$scratch/cmake/build/get-file" "$scratch/get-file-pc"; do
  ldd "$program" | grep -Eq "=> (/usr)?/lib/[^ ]*libquill_protocols\.so\.0 " ||
    { echo "$program does not use the installed library"; exit 1; }
  "$program" "$url" "$scratch/out.bin" | tail -1
  [ "$(stat -c %s "$scratch/out.bin")" -eq $size ] || { echo "$program: wrong size"; exit 1; }
  rm -f "$scratch/out.bin"
done
echo "ci-packages: passed"
