#!/bin/sh
# Runs the command on a private D-Bus session bus with GNOME Keyring's Secret Service, its
# keyring unlocked with a throwaway password in a throwaway home: the user's own keyring is never
# touched. Exit 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing, unless
# CI=true, where that fails.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "with_secret_service.sh: dbus-run-session or gnome-keyring-daemon is missing (scripts/install-deps)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" ONDREL_TEST_SECRET_SERVICE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@"
