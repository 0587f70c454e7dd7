#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter, or explains and fails.
# Order: $PYTHON if set, python3.12 on the PATH, pyenv's 3.12, common prefixes.
set -u
is_312() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}
if [ -n "${PYTHON:-}" ]; then
  if is_312 "$PYTHON"; then echo "$PYTHON"; exit 0; fi
  echo "error: PYTHON=$PYTHON is not a working CPython 3.12 interpreter" >&2
  exit 1
fi
candidates=()
p=$(command -v python3.12 2>/dev/null) && candidates+=("$p")
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for d in "$root"/versions/3.12*/bin/python3.12; do [ -x "$d" ] && candidates+=("$d"); done
for d in /usr/local/bin/python3.12 /usr/bin/python3.12 /opt/python3.12/bin/python3.12; do
  [ -x "$d" ] && candidates+=("$d")
done
p=$(command -v python3 2>/dev/null) && candidates+=("$p")
for c in "${candidates[@]}"; do
  if is_312 "$c"; then echo "$c"; exit 0; fi
done
echo "error: no CPython 3.12 interpreter found; install one or run with PYTHON=/path/to/python3.12" >&2
exit 1
