#!/bin/sh
# Installs omrel-bridge from this folder and registers it with the browsers:
#
#   ./install.sh [--system] [omrel-bridge-setup install options ...]
#
# Per user (the default): the two programs go to ~/.local/lib/omrel-bridge/
# and omrel-bridge-setup registers the bridge for this user. With --system
# (as root): /usr/local/lib/omrel-bridge/ and every user of the machine.
# The extension ids are those of the file extension-ids beside this script
# (edit it first), unless --chrome-extension-id / --firefox-extension-id are
# given. uninstall.sh (copied into the install folder) takes away exactly
# what this made: the record of it is the folder's .install-record. Every
# file and folder is given its mode explicitly (0755 programs and folders,
# 0644 the rest), whatever the umask.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
system=""
if [ "${1-}" = --system ]; then
  system=--system
  shift
fi
if [ -n "$system" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "install.sh --system: run it as root" >&2; exit 1; }
  dest=/usr/local/lib/omrel-bridge
else
  [ -n "${HOME-}" ] || { echo "install.sh: \$HOME is not set" >&2; exit 1; }
  dest=$HOME/.local/lib/omrel-bridge
fi
record=$dest/.install-record

# The folders above dest that are missing, outermost first, are made and
# noted (a folder that was there is never removed by uninstall.sh).
made=""
d=$dest
while [ ! -d "$d" ]; do
  made="$d${made:+
$made}"
  d=$(dirname "$d")
done
if [ -e "$dest" ] && [ ! -f "$record" ] && [ -n "$(ls -A "$dest")" ]; then
  echo "install.sh: $dest exists and was not made by install.sh; not replaced" >&2
  exit 1
fi
printf '%s\n' "$made" | while read -r f; do [ -z "$f" ] || mkdir -m 755 "$f"; done
[ -f "$record" ] || : >"$record"
note() { grep -qxF "$1" "$record" || printf '%s\n' "$1" >>"$record"; }
printf '%s\n' "$made" | while read -r f; do [ -z "$f" ] || note "folder $f"; done
for f in omrel-bridge omrel-bridge-setup uninstall.sh; do
  install -m 755 "$here/$f" "$dest/$f"
  note "file $dest/$f"
done
chmod 644 "$record"

ids=""
case " $* " in
  *" --chrome-extension-id"* | *" --firefox-extension-id"*) ;;
  *) ids=$(sed -n 's/^[[:space:]]*\(chrome\|firefox\)[[:space:]]\{1,\}\([^[:space:]#]*\).*/--\1-extension-id \2/p' "$here/extension-ids") ;;
esac
# shellcheck disable=SC2086 # one word per option and id
"$dest/omrel-bridge-setup" install $system $ids "$@"
echo "installed in $dest; remove with $dest/uninstall.sh${system:+ --system}"
