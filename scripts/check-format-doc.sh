#!/usr/bin/env bash
# Fails when a magic of the library's own stored forms is missing from
# FORMAT.md. A magic is either an 8-character string literal "VORL...."
# anywhere in the sources, or the value of a constant whose name holds MAGIC:
# a string literal or a character array of capital letters and digits, or a
# number with its text in a trailing comment (BLOCK_MAGIC = 0x...; // "DMIS").
# Magics of foreign formats, written with escapes, are not the library's.
#
#   scripts/check-format-doc.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
doc="$root/FORMAT.md"
dirs=("$root/src" "$root/vorl-store/src")

[ -f "$doc" ] || { echo "check-format-doc: $doc is missing" >&2; exit 1; }

magics=$(
  {
    grep -rhoE --include='*.h' --include='*.cpp' '"VORL[A-Z0-9]{4}"' "${dirs[@]}" | tr -d '"'
    grep -rhE --include='*.h' --include='*.cpp' 'MAGIC[A-Z_]*(\[[0-9]*\])? *=' "${dirs[@]}" |
      sed -nE \
        -e 's/.*= *"([A-Z0-9]{4,8})";.*/\1/p' \
        -e "s/.*= *\{ *('[A-Z0-9]'( *, *'[A-Z0-9]')+) *\}.*/\1/p" \
        -e 's/.*= *0x[0-9A-Fa-f]+;.*\/\/ *"([A-Z0-9]{4,8})".*/\1/p' |
      tr -d "', "
  } | sort -u
)

[ -n "$magics" ] || { echo "check-format-doc: no magic found in the sources" >&2; exit 1; }

missing=0
for m in $magics; do
  if ! grep -qF "\"$m\"" "$doc"; then
    echo "check-format-doc: \"$m\" is in the sources but not in FORMAT.md" >&2
    missing=1
  fi
done
[ "$missing" = 0 ] && echo "check-format-doc: $(echo "$magics" | wc -l) magics, all in FORMAT.md: $(echo $magics)"
exit "$missing"
