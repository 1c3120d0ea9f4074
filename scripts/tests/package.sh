#!/usr/bin/env bash
# The Debian package: an optimised build of the window program (as `make
# build`; stripped in the package), packaged by CPack, installs with dpkg and carries the binary, the desktop entry, the
# icon in every size and the AppStream record; the installed program opens
# its window under Xvfb with the application icon; closing it while running
# in the background hides it, and a second start shows it again and exits
# instead of opening a second window. The package is removed at the end.
# $1 (the sanitizer build of `make test`) is not used: the package is built
# in its own directory, build-pkg, kept between runs.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pkgbuild=${QB_PKG_BUILD:-$root/build-pkg}
work=$(mktemp -d)
installed=0
ts_installed=0
cleanup() {
  [ $installed -eq 1 ] && dpkg -r quillbay >/dev/null 2>&1
  [ $ts_installed -eq 1 ] && dpkg -r quillbay-team-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
export QUILLBAY_SANDBOX=1

passed=0 failed=0
check() {
  if eval "$2"; then echo "ok - $1"; passed=$((passed+1)); else echo "not ok - $1"; failed=$((failed+1)); fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
}

# Build and package. The front end is embedded as built when it already is.
fe=()
[ -f "$root/frontend/dist/index.html" ] && fe=(-DQB_FRONTEND_PREBUILT=ON)
built=0
if cmake -S "$root" -B "$pkgbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BUILD_BENCH=OFF "${fe[@]}" \
     $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) >"$work/build.log" 2>&1 &&
   cmake --build "$pkgbuild" -j 2 --target quillbay quillbay-cli quillbay-team-server >>"$work/build.log" 2>&1; then
  rm -f "$pkgbuild"/quillbay_*.deb "$pkgbuild"/quillbay-team-server_*.deb
  (cd "$pkgbuild" && cpack -G DEB) >>"$work/build.log" 2>&1 && built=1
fi
deb=$(ls "$pkgbuild"/quillbay_*.deb 2>/dev/null | head -n 1)
check "cpack built a .deb" '[ $built -eq 1 ] && [ -n "$deb" ]'
if [ -z "$deb" ]; then tail -n 30 "$work/build.log"; finish; fi

depends=$(dpkg-deb -f "$deb" Depends)
check "its dependencies are the linked libraries (dpkg-shlibdeps)" \
  '[[ $depends == *libgtk-3-0* && $depends == *libwebkit2gtk-4.1-0* && $depends == *libc6* ]]'
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
want=(/usr/bin/quillbay /usr/bin/quillbay-cli /usr/share/applications/quillbay.desktop
  /usr/share/metainfo/io.quillbay.QuillBay.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/quillbay.svg)
for s in 16 24 32 48 64 128 256 512; do want+=("/usr/share/icons/hicolor/${s}x${s}/apps/quillbay.png"); done
missing=()
for f in "${want[@]}"; do grep -qxF "$f" "$work/contents" || missing+=("$f"); done
check "it holds the program, the desktop entry, the icons and the metainfo" '[ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]}"; false; }'
badsize=()
for s in 16 24 32 48 64 128 256 512; do
  file "$root/data/icons/hicolor/${s}x${s}/apps/quillbay.png" | grep -q "PNG image data, $s x $s," || badsize+=("$s")
done
check "every PNG icon has the size its directory names" '[ ${#badsize[@]} -eq 0 ] || { echo "wrong: ${badsize[*]}"; false; }'

# The team server's package, built beside the app's by the same cpack run.
tsdeb=$(ls "$pkgbuild"/quillbay-team-server_*.deb 2>/dev/null | head -n 1)
check "cpack built the team server's .deb beside it" '[ -n "$tsdeb" ]'
if [ -n "$tsdeb" ]; then
  tsdepends=$(dpkg-deb -f "$tsdeb" Depends)
  check "the team server depends on the libraries it links" \
    '[[ $tsdepends == *libpq5* && $tsdepends == *libsqlite3-0* && $tsdepends == *libcpp-httplib* ]] || { echo "$tsdepends"; false; }'
  # The listing is read whole first: a grep -q that stops early would break
  # the pipe under pipefail.
  tscontents=$(dpkg-deb -c "$tsdeb")
  check "it holds the program and its systemd unit, nothing of the window" \
    'grep -q "/usr/bin/quillbay-team-server$" <<<"$tscontents" && grep -q "/usr/lib/systemd/system/quillbay-team-server.service$" <<<"$tscontents" && ! grep -q "/usr/bin/quillbay$" <<<"$tscontents"'
  if ! dpkg -i "$tsdeb" >"$work/tsdpkg.log" 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$work/tsdpkg.log" 2>&1
  fi
  dpkg-query -W -f='${Status}' quillbay-team-server 2>/dev/null | grep -q 'install ok installed' && ts_installed=1
  check "dpkg installs the team server and makes its user and directory" \
    '[ $ts_installed -eq 1 ] && [ "$(stat -c %U /var/lib/quillbay-team-server)" = quillbay-team ] || { tail -n 20 "$work/tsdpkg.log"; false; }'
  tsdb=/var/lib/quillbay-team-server/package-test.db
  check "the installed team server runs its commands as its user" \
    'runuser -u quillbay-team -- /usr/bin/quillbay-team-server --database $tsdb init --org Pkg --admin a@pkg.test | grep -q "^token: qbt_" && runuser -u quillbay-team -- /usr/bin/quillbay-team-server --database $tsdb list | grep -qx "0 files"'
  rm -f $tsdb $tsdb-wal $tsdb-shm
fi

# Install it; dependencies missing on this machine come from apt.
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$work/dpkg.log" 2>&1
fi
dpkg-query -W -f='${Status}' quillbay 2>/dev/null | grep -q 'install ok installed' && installed=1
check "dpkg installs it" '[ $installed -eq 1 ] || { tail -n 20 "$work/dpkg.log"; false; }'
if [ $installed -ne 1 ]; then finish; fi
check "the installed command line answers --help" '/usr/bin/quillbay-cli --help | grep -q "^Usage: quillbay-cli"'
check "the installed desktop entry is valid" 'desktop-file-validate /usr/share/applications/quillbay.desktop >"$work/v1" 2>&1 || { cat "$work/v1"; false; }'
check "the installed desktop entry starts quillbay with its icon" \
  'grep -qx "Exec=quillbay" /usr/share/applications/quillbay.desktop && grep -qx "Icon=quillbay" /usr/share/applications/quillbay.desktop'
check "the installed metainfo is valid" \
  'appstreamcli validate --no-net /usr/share/metainfo/io.quillbay.QuillBay.metainfo.xml >"$work/v2" 2>&1 || { cat "$work/v2"; false; }'

# Run it. Both starts share one session bus, as in a desktop session.
home="$work/home"
mkdir -p "$home/.quillbay"
printf '{"runInBackground": true}' > "$home/.quillbay/settings.json"
cat > "$work/close.py" <<'PY'
# Sends WM_DELETE_WINDOW to a window, as a window manager's close button does.
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("cannot open display")
win = int(sys.argv[1], 0)
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = win
ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, win, 0, 0, ctypes.byref(ev))
x.XFlush(d)
x.XCloseDisplay(d)
PY
bin=${QB_PKG_BINARY:-/usr/bin/quillbay}
cat > "$work/inner.sh" <<INNER
#!/usr/bin/env bash
# Prints key=value lines for the checks outside.
export HOME="$home" QUILLBAY_SANDBOX=1 ASAN_OPTIONS=detect_leaks=0
# Top-level windows titled Quill Bay, without GDK's 10x10 client leader.
windows() {
  xwininfo -root -tree 2>/dev/null | grep '"Quill Bay": (' |
    awk '{ if (match(\$0, /[0-9]+x[0-9]+\+/)) { split(substr(\$0, RSTART, RLENGTH - 1), wh, "x"); if (wh[1] > 100) print } }'
}
mapstate() { xwininfo -id "\$1" 2>/dev/null | awk '/Map State:/ {print \$3}'; }
"$bin" >"$work/first.log" 2>&1 &
pid=\$!
win=
for i in \$(seq 1 120); do
  win=\$(windows | awk 'NR==1 {print \$1}')
  [ -n "\$win" ] && [ "\$(mapstate "\$win")" = IsViewable ] && break
  sleep 0.5
done
echo "window=\$win"
echo "shown=\$(mapstate "\$win")"
xprop -id "\$win" _NET_WM_ICON 2>/dev/null | head -c 200 | grep -q 'CARDINAL' && echo "icon=1"
xprop -id "\$win" WM_CLASS 2>/dev/null | sed 's/^/class=/'
python3 "$work/close.py" "\$win"
for i in \$(seq 1 40); do [ "\$(mapstate "\$win")" = IsUnMapped ] && break; sleep 0.25; done
echo "hidden=\$(mapstate "\$win")"
kill -0 \$pid 2>/dev/null && echo "alive_hidden=1"
timeout 60 "$bin" >"$work/second.log" 2>&1
echo "second_rc=\$?"
for i in \$(seq 1 40); do [ "\$(mapstate "\$win")" = IsViewable ] && break; sleep 0.25; done
echo "shown_again=\$(mapstate "\$win")"
echo "count=\$(windows | wc -l)"
kill -0 \$pid 2>/dev/null && echo "alive_after=1"
kill -TERM \$pid 2>/dev/null
wait \$pid 2>/dev/null
INNER
chmod +x "$work/inner.sh"
out=$(timeout 240 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x860x24" "$work/inner.sh" 2>"$work/inner.err")
echo "$out" > "$work/out"
val() { sed -n "s/^$1=//p" "$work/out" | head -n 1; }
check "the installed program opens the window Quill Bay" '[ -n "$(val window)" ] && [ "$(val shown)" = IsViewable ]'
check "the window is of the desktop entry's class" '[[ $(val class) == *'"'"'"quillbay", "Quillbay"'"'"'* ]]'
check "the window carries the application icon" '[ "$(val icon)" = 1 ]'
check "closing it while running in the background hides it" '[ "$(val hidden)" = IsUnMapped ] && [ "$(val alive_hidden)" = 1 ]'
check "a second start exits at once and successfully" '[ "$(val second_rc)" = 0 ]'
check "the second start shows the hidden window again" '[ "$(val shown_again)" = IsViewable ]'
check "there is still one window, of the first process" '[ "$(val count)" = 1 ] && [ "$(val alive_after)" = 1 ]'
if [ $failed -ne 0 ]; then
  echo "--- out"; cat "$work/out"; echo "--- first"; tail -n 20 "$work/first.log"
  echo "--- second"; tail -n 20 "$work/second.log"; echo "--- stderr"; tail -n 10 "$work/inner.err"
fi
finish
