#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given version (default
# 3.12), or explains and fails.
# Order: $PYTHON (3.12) or $PYTHON313 (3.13) if set, pythonX.Y on the PATH,
# pyenv's X.Y, common prefixes.
set -u
want=${1:-3.12}
case "$want" in
  3.12) named=${PYTHON:-}; var=PYTHON ;;
  3.13) named=${PYTHON313:-}; var=PYTHON313 ;;
  *) echo "error: lexpak builds for CPython 3.12 and 3.13, not $want" >&2; exit 1 ;;
esac
is_version() {
  "$1" -c "import sys; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$want' and sys.implementation.name == 'cpython' else 1)" >/dev/null 2>&1
}
if [ -n "$named" ]; then
  if is_version "$named"; then echo "$named"; exit 0; fi
  echo "error: $var=$named is not a working CPython $want interpreter" >&2
  exit 1
fi
candidates=()
p=$(command -v "python$want" 2>/dev/null) && candidates+=("$p")
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for d in "$root"/versions/"$want"*/bin/python"$want"; do [ -x "$d" ] && candidates+=("$d"); done
for d in /usr/local/bin/python"$want" /usr/bin/python"$want" /opt/python"$want"/bin/python"$want"; do
  [ -x "$d" ] && candidates+=("$d")
done
p=$(command -v python3 2>/dev/null) && candidates+=("$p")
for c in "${candidates[@]}"; do
  if is_version "$c"; then echo "$c"; exit 0; fi
done
echo "error: no CPython $want interpreter found; install one or name it with $var=/path/to/python$want" >&2
exit 1
