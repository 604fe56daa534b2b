#!/bin/sh
# Removes what install.sh installed:
#
#   uninstall.sh [--system]
#
# First the browsers' registration (omrel-bridge-setup uninstall), then the
# files and the folders that install.sh's record names, and only those: a
# folder that holds anything else stays.
set -eu
system=""
if [ "${1-}" = --system ]; then
  system=--system
  dest=/usr/local/lib/omrel-bridge
else
  [ -n "${HOME-}" ] || { echo "uninstall.sh: \$HOME is not set" >&2; exit 1; }
  dest=$HOME/.local/lib/omrel-bridge
fi
record=$dest/.install-record
[ -f "$record" ] || { echo "uninstall.sh: nothing installed in $dest by install.sh" >&2; exit 1; }
if [ -x "$dest/omrel-bridge-setup" ]; then
  "$dest/omrel-bridge-setup" uninstall $system
fi
folders=$(sed -n 's/^folder //p' "$record" | tac)
sed -n 's/^file //p' "$record" | while read -r f; do rm -f "$f"; done
rm -f "$record"
# Innermost first: the record lists folders outermost first.
printf '%s\n' "$folders" | while read -r d; do
  [ -z "$d" ] || rmdir "$d" 2>/dev/null || echo "left $d: it is not empty"
done
echo "removed omrel-bridge from $dest"
