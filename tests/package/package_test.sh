#!/bin/sh
# The Debian package, made from the built tree as scripts/package makes it, checked the way a
# distribution would check it (lintian without errors, desktop-file-validate, appstreamcli) and
# then run from a scratch root it is unpacked into: the versions and help without a display, and
# the app on a tiny generated model under its own virtual X server, quit with Ctrl+Q. Everything
# the app maps into memory while it runs must come from a package the .deb depends on (directly or
# through those packages' own dependencies), so that installing it on a fresh system brings all of it.
# Usage: package_test.sh BUILD_DIR VERSION MAKE_MODEL PDF (a PDF of 4 pages)
# Exits 77 (skipped) when a checking tool is missing.
set -eu
build=$1
version=$2
make_model=$3
pdf=$4

for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli xvfb-run xdotool apt-cache readelf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# The package, from what the build made (nothing is built here).
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/out/ondrel_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
for path in /usr/bin/ondrel /usr/bin/ondrel-cli /usr/libexec/ondrel/ondrel-pdf-reader \
            /usr/share/applications/ondrel.desktop \
            /usr/share/icons/hicolor/scalable/apps/ondrel.svg \
            /usr/share/icons/hicolor/48x48/apps/ondrel.png \
            /usr/share/icons/hicolor/256x256/apps/ondrel.png \
            /usr/share/man/man1/ondrel.1.gz /usr/share/man/man1/ondrel-cli.1.gz \
            /usr/share/doc/ondrel/copyright /usr/share/doc/ondrel/changelog.gz; do
    grep -qx "$path" "$work/contents" || fail "$path is not in the package"
done
grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/contents" || fail "no AppStream metadata in the package"

echo "--- lintian"
lintian --fail-on error --info "$deb" || fail "lintian reports errors"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
root=$work/root

echo "--- desktop entry and AppStream metadata"
desktop-file-validate "$root/usr/share/applications/ondrel.desktop" || fail "desktop-file-validate"
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q '<launchable type="desktop-id">ondrel.desktop</launchable>' "$metainfo" || fail "no launchable"
grep -q "<release version=\"$version\"" "$metainfo" || fail "no release notes for $version"

echo "--- programs installed in the scratch root"
for binary in "$root/usr/bin/ondrel" "$root/usr/bin/ondrel-cli" "$root/usr/libexec/ondrel/ondrel-pdf-reader"; do
    if readelf -d "$binary" | grep -Eq 'RPATH|RUNPATH'; then
        fail "$binary still looks for libraries in the build tree"
    fi
done
[ "$("$root/usr/bin/ondrel-cli" --version)" = "ondrel-cli $version" ] || fail "ondrel-cli --version"
# Without any display, --version and --help are still answered.
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$root/usr/bin/ondrel" --version)" = "ondrel $version" ] \
    || fail "ondrel --version without a display"
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$root/usr/bin/ondrel" --help >"$work/help" || fail "ondrel --help without a display"
grep -q -- "--model <DIR>" "$work/help" || fail "ondrel --help does not describe --model"

# PDFs are read by the reader in libexec, which the programs in bin find wherever the root is.
"$root/usr/bin/ondrel-cli" pdf-text "$pdf" >/dev/null 2>"$work/pdf-text" || { cat "$work/pdf-text"; fail "ondrel-cli pdf-text"; }
grep -qx "pages: 4" "$work/pdf-text" || { cat "$work/pdf-text"; fail "ondrel-cli pdf-text did not read the PDF"; }

echo "--- the app, started from the scratch root and quit with Ctrl+Q"
"$make_model" --out "$work/model" --preset tiny --seed 11 >/dev/null
home=$work/home
mkdir -p "$home"
cat >"$work/run-app.sh" <<EOF
#!/bin/sh
set -eu
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus QT_QPA_PLATFORM=xcb "$root/usr/bin/ondrel" --model "$work/model" >"$work/app.log" 2>&1 &
pid=\$!
echo \$pid >"$work/app.pid"
# The window is titled after the first conversation once the model has loaded.
window=\$(timeout 60 xdotool search --sync --onlyvisible --name '^New Chat — Ondrel\$' | head -n 1 || true)
[ -n "\$window" ] || { echo "no window with a ready chat within 60 s"; kill \$pid; exit 1; }
sed -n 's#^[^/]*\(/.*\)\$#\1#p' /proc/\$pid/maps | sort -u >"$work/mapped"
timeout 10 xdotool windowfocus --sync "\$window"
timeout 10 xdotool key --clearmodifiers ctrl+q
for _ in \$(seq 100); do
    kill -0 \$pid 2>/dev/null || break
    sleep 0.1
done
if kill -0 \$pid 2>/dev/null; then
    echo "the app is still running 10 s after Ctrl+Q"
    kill \$pid
    exit 1
fi
wait \$pid
EOF
status=0
xvfb-run -a -s "-screen 0 1280x900x24" sh "$work/run-app.sh" || status=$?
app_pid=$(cat "$work/app.pid" 2>/dev/null || true)
[ "$status" -eq 0 ] || { cat "$work/app.log"; fail "the app did not start and quit cleanly (status $status)"; }
app_pid=
if grep -Eq 'module ".*" is not installed|Cannot load library|plugin .* not found' "$work/app.log"; then
    cat "$work/app.log"
    fail "the app could not load part of itself"
fi

# Where the app keeps its files (as README.md says): the store in the data folder's Ondrel/, and
# nothing outside the XDG folders (the cache also holds Qt's and the graphics driver's shader caches).
[ -n "$(find "$home/.local/share/Ondrel" -name '*.sqlite' 2>/dev/null)" ] || fail "no store in XDG_DATA_HOME/Ondrel"
stray=$(find "$home" -mindepth 1 -maxdepth 1 ! -name .local ! -name .config ! -name .cache;
        for dir in "$home/.local/share" "$home/.config"; do
            [ ! -d "$dir" ] || find "$dir" -mindepth 1 -maxdepth 1 ! -name Ondrel
        done)
[ -z "$stray" ] || fail "files outside Ondrel's folders: $stray"

echo "--- run-time dependencies"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep . >"$work/depends"
# Installed with the package unless the user declines: the colour emoji font the messages use.
dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep . >"$work/recommends"
grep -qx fonts-noto-color-emoji "$work/recommends" || fail "the package does not recommend the colour emoji font"
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $(cat "$work/depends") 2>/dev/null \
    | sed -En 's/^([^ <][^ ]*)$/\1/p; s/^ *\|?(Pre)?Depends: ([^< ]+)$/\2/p' | sed 's/:.*//' >"$work/closure"
# Essential packages are on every system; recommended ones come with the package by default.
dpkg-query -W -f '${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}' >>"$work/closure"
cat "$work/recommends" >>"$work/closure"
# The icon font is read into memory rather than mapped: name it with what is mapped.
echo /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf >>"$work/mapped"
grep -v "^$root/" "$work/mapped" | grep -Ev '^/(dev|proc|sys|tmp|run|memfd:)|^/var/cache/|\(deleted\)' >"$work/system-files" || true
# dpkg -S answers "package[:arch][, other...]: path" for each file it knows.
xargs dpkg -S <"$work/system-files" 2>/dev/null | grep -v '^diversion' \
    | awk '{ at = index($0, ": /"); split(substr($0, 1, at - 1), owners, /[:, ]/); print owners[1], substr($0, at + 2) }' \
    >"$work/owners" || true
[ -s "$work/owners" ] || fail "dpkg knows none of the files the app mapped"
missing=0
while read -r owner file; do
    if ! grep -qx "$owner" "$work/closure"; then
        echo "$file comes from $owner, which installing the package does not bring"
        missing=1
    fi
done <"$work/owners"
[ "$missing" -eq 0 ] || fail "run-time dependencies missing from the package"
echo "ok: $(wc -l <"$work/system-files") mapped files, all from the package's dependencies"
