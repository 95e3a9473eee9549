#!/bin/sh
# Counts the lines of the nine value-API programs of examples/ beside the same programs written for
# cpp-httplib and libcurl (bench/peers/httplib, bench/peers/libcurl): lines that hold code, neither
# blank nor only a comment, as each file stands (formatted with the project's .clang-format).
# The peers are not built by the project; to check that they compile:
#   c++ -std=c++20 -fsyntax-only bench/peers/httplib/X.cpp   (libcpp-httplib-dev)
#   cc -fsyntax-only bench/peers/libcurl/X.c                 (libcurl4-openssl-dev)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
count() {
  # Comment-only lines are // or /* ... */ lines and the lines inside a /* block.
  awk '
    /^[[:space:]]*$/ { next }
    inblock { if ($0 ~ /\*\//) inblock = 0; next }
    /^[[:space:]]*\/\// { next }
    /^[[:space:]]*\/\*/ { if ($0 !~ /\*\//) inblock = 1; next }
    { n++ }
    END { print n + 0 }' "$1"
}
printf '| program | Quill (TIdHTTPSession) | cpp-httplib | libcurl |\n|---|---|---|---|\n'
for pair in "GET into a string:Get" "JSON POST:JsonPost" "1 GiB download, progress, cancel:Download" \
            "8 threads of GETs:Threads" "https, own CA, client certificate:Https" \
            "streamed 100 MiB PUT:Put" "every error class:Errors" "cookies:Cookies" \
            "a header with Basic:BasicAuth"; do
  name=${pair%%:*}
  unit=${pair##*:}
  printf '| %s | %s | %s | %s |\n' "$name" "$(count "$root/examples/Session$unit.cpp")" \
    "$(count "$root/bench/peers/httplib/$unit.cpp")" "$(count "$root/bench/peers/libcurl/$unit.c")"
done
