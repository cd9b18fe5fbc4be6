#!/bin/sh
# Installs what the build and the tests need when it is missing. As root it
# uses apt-get; as anyone else it only names what is missing.
#   setup.sh         the host build, its tests and the benchmarks, and the
#                    Debian packages with their checks (make package)
#   setup.sh --all   also the PostgreSQL server the store tests start, clang's fuzzer,
#                    the two ARM cross builds with qemu, and the headless Chromium with
#                    Selenium that the panel's browser tests drive
set -eu

packages="cmake make g++ pkg-config valgrind openjdk-17-jdk-headless googletest libgtest-dev \
libgmock-dev libbenchmark-dev android-liblog-dev nlohmann-json3-dev libpugixml-dev libcli11-dev \
libsqlite3-dev libpq-dev libssl-dev libcpp-httplib-dev libmicrohttpd-dev \
adduser dpkg-dev file lintian man-db systemd udev"
foreign=""
if [ "${1:-}" = "--all" ]; then
    packages="$packages postgresql clang libclang-rt-14-dev qemu-user \
g++-aarch64-linux-gnu g++-arm-linux-gnueabihf android-liblog-dev:arm64 android-liblog-dev:armhf \
chromium chromium-driver python3-selenium fonts-dejavu-core"
    foreign="arm64 armhf"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    # liblog for the phone's processors comes from Debian's packages for them.
    for a in $foreign; do
        dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
    done
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >&2
else
    echo "setup: missing packages:$missing (run as root, or install them with apt-get)" >&2
    exit 1
fi
