#!/bin/bash
# Times HashFile against `openssl dgst -sha256` on the same 1 GiB file.
# Usage: bash bench/hash_file.sh <build dir>
set -euo pipefail
build=${1:-build}
tool="$build/bench/hashfile_tool"
. "$(cd "$(dirname "$0")" && pwd)/support/need.sh"
need hash_file "$tool" openssl
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/model.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"

# best of three runs each, alternating, so both see the same page cache
best() { sort -n | head -1; }
run() { local s e; s=$(date +%s.%N); "$@" > "$dir/out"; e=$(date +%s.%N); echo "$e - $s" | bc; }
ours=(); ref=()
for _ in 1 2 3; do
  ours+=("$(run "$tool" "$file")")
  ours_hash=$(cut -d' ' -f1 < "$dir/out")
  ref+=("$(run openssl dgst -sha256 -r "$file")")
  ref_hash=$(cut -d' ' -f1 < "$dir/out")
done
if [ "$ours_hash" != "$ref_hash" ]; then
  echo "hash_file: digests differ: $ours_hash vs $ref_hash" >&2
  exit 1
fi
t_ours=$(printf '%s\n' "${ours[@]}" | best)
t_ref=$(printf '%s\n' "${ref[@]}" | best)
echo "hash_file: 1 GiB  HashFile ${t_ours}s ($(echo "1024 / $t_ours" | bc) MiB/s)  openssl dgst ${t_ref}s ($(echo "1024 / $t_ref" | bc) MiB/s)  ratio HashFile/openssl $(echo "scale=3; $t_ours / $t_ref" | bc)"
