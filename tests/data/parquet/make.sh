#!/bin/sh
# Installs the pinned Parquet writers into a scratch folder and writes the
# fixtures of this folder with them (see make.cjs); given a folder and a row
# count, writes larger files there instead (for bench/structured_bench).
set -e
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
# The native part of nodejs-polars is an optional dependency that npm may
# pass over: named explicitly.
npm install --prefix "$prefix" --no-save --silent @duckdb/node-api@1.5.6-r.1 nodejs-polars@0.25.2 \
  nodejs-polars-linux-x64-gnu@0.25.2
out=${1:-$here}
mkdir -p "$out"
node "$here/make.cjs" "$prefix" "$(cd "$out" && pwd)" "${2:-1500}"
rm -rf "$prefix"
