#!/usr/bin/env bash
# Writes the package kind into the marker of a built launcher binary, in place:
#   scripts/set-package-kind.sh <binary> <deb|rpm|AppImage|msi|nsis|none>
# The marker is the 64-byte text "VELMORINTH_PACKAGE_KIND=<kind>" padded with NUL bytes.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <binary> <deb|rpm|AppImage|msi|nsis|none>" >&2
  exit 2
fi
binary=$1
kind=$2
case "$kind" in
  deb|rpm|AppImage|msi|nsis|none) ;;
  *) echo "unknown package kind: $kind" >&2; exit 2 ;;
esac
prefix="VELMORINTH_PACKAGE_KIND="
offsets=$(grep -obUa "$prefix" "$binary" | cut -d: -f1 || true)
count=$(printf '%s\n' "$offsets" | grep -c . || true)
if [ "$count" -ne 1 ]; then
  echo "expected exactly one package-kind marker in $binary, found $count" >&2
  exit 1
fi
{ printf '%s%s' "$prefix" "$kind"; head -c 64 /dev/zero; } | head -c 64 |
  dd of="$binary" bs=1 seek="$offsets" conv=notrunc status=none
