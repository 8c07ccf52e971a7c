#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when they are missing
# and this runs as root with apt-get. Otherwise it only names what is missing.
set -uo pipefail

# command that shows the package is there -> package
declare -A wanted=(
  [cmake]=cmake
  [ninja]=ninja-build
  [g++]=g++
  [python3]=python3
  [clang++]=clang
  [clang-tidy]=clang-tidy
  [cppcheck]=cppcheck
  [valgrind]=valgrind
  [openssl]=openssl
  [osslsigncode]=osslsigncode
  # The signed checksums of the downloads, and the check of the Debian package.
  [gpg]=gnupg
  [lintian]=lintian
  # The check of the update station's systemd unit (systemd-analyze verify),
  # and the user its package makes (systemd-sysusers), in a scratch root.
  [systemd-analyze]=systemd
  # The check of the guide's Prometheus rule for a fleet of stations.
  [promtool]=prometheus
  # The web page: Emscripten (with Debian's clang and its prebuilt system
  # libraries), its optimizer, and node, which runs its converter and tests.
  [emcc]=emscripten
  [wasm-opt]=binaryen
  [node]=nodejs
  # The page's words in other languages: gettext's msgfmt checks the
  # catalogues (web/po), python3-polib reads them for web/catalogues.py.
  [msgfmt]=gettext
  # The USB tier's station case: Debian's node exporter serves the
  # station's metrics file.
  [prometheus-node-exporter]=prometheus-node-exporter
)
gtest_header=/usr/include/gtest/gtest.h
# libFuzzer's runtime, which the clang package does not pull in.
libfuzzer_runtime=(/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)

missing=()
for cmd in "${!wanted[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${wanted[$cmd]}")
done
[ -f "$gtest_header" ] || missing+=(libgtest-dev)
# The check of the station's log rotation (logrotate, in /usr/sbin, which a
# user's PATH may leave out).
[ -x /usr/sbin/logrotate ] || missing+=(logrotate)
[ -f "${libfuzzer_runtime[0]}" ] || missing+=(libclang-rt-14-dev)
# The tests' independent reader of the firmware release, for Debian's python3.
[ -f /usr/lib/python3/dist-packages/intelhex/__init__.py ] || missing+=(python3-intelhex)
# The page's catalogues, read by web/catalogues.py under Debian's python3.
[ -f /usr/lib/python3/dist-packages/polib.py ] || missing+=(python3-polib)
# The PE checks of the Windows program read it with Debian's python3-pefile.
[ -f /usr/lib/python3/dist-packages/pefile.py ] || missing+=(python3-pefile)
# The Windows program: the MinGW-w64 cross compiler, GoogleTest's source to
# build for it, and Wine with its 32-bit loader to run what it builds.
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-i686)
[ -d /usr/src/googletest ] || missing+=(googletest)
command -v wine >/dev/null 2>&1 || missing+=(wine)
[ -x /usr/lib/wine/wine ] || missing+=(wine32:i386)
# The tests on Wine's own HID stack: a WoW64 prefix (wine64) and the 64-bit
# build of their driver and installer.
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64)
# The web page's browser tests: headless Chromium (unless CHROMIUM names
# another browser).
[ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null 2>&1 || missing+=(chromium)
# A font with Chinese and Japanese glyphs, so that the pages in those
# languages are laid out in the browser tests as on an owner's computer.
[ -f /usr/share/fonts/truetype/wqy/wqy-microhei.ttc ] || missing+=(fonts-wqy-microhei)
# And npm, which installs the pinned axe-core they audit the page with (a
# Node.js that comes with its own npm needs no package for it).
command -v npm >/dev/null 2>&1 || missing+=(npm)
# The USB tier: a virtual machine (QEMU) that boots Debian's kernel with an
# initramfs of static busybox, for dummy_hcd, USB HID gadgets and usbhid.
command -v qemu-system-x86_64 >/dev/null 2>&1 || missing+=(qemu-system-x86)
compgen -G '/boot/vmlinuz-*' >/dev/null || missing+=(linux-image-amd64)
# (busybox, the dynamic one, installs /bin/busybox too, so ask dpkg.)
[ "$(dpkg-query -W -f='${Status}' busybox-static 2>/dev/null)" = "install ok installed" ] || missing+=(busybox-static)
# The ARM programs: Debian's cross compilers (their static C libraries come
# with them), and qemu-user to run their tests.
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1 || missing+=(g++-arm-linux-gnueabihf)
command -v qemu-aarch64-static >/dev/null 2>&1 || missing+=(qemu-user-static)
# The USB tier's ARM machines: QEMU for ARM; the guests' kernels and busybox
# are arm64 and armhf packages that the tier downloads (apt-get download)
# without installing them, so apt must know the architectures.
command -v qemu-system-aarch64 >/dev/null 2>&1 || missing+=(qemu-system-arm)
architectures=()
for architecture in arm64 armhf; do
  command -v dpkg >/dev/null 2>&1 && ! dpkg --print-foreign-architectures | grep -qx "$architecture" &&
    architectures+=("$architecture")
done

[ ${#missing[@]} -eq 0 ] && [ ${#architectures[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "missing packages (install them to run every test): ${missing[*]}" \
    "${architectures[*]:+(and dpkg --add-architecture ${architectures[*]})}"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]} " in
  *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || architectures+=(i386) ;;
esac
for architecture in "${architectures[@]}"; do
  echo "adding the architecture $architecture"
  dpkg --add-architecture "$architecture" || exit 1
done
apt-get update -q >/dev/null || exit 1
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
apt-get install -y -q "${missing[@]}" >/dev/null
