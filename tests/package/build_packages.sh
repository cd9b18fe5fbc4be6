#!/bin/sh
# The fixture of the package tests: both packages made once per ctest run, by
# the same CPack configuration `make package` uses, into a folder of their own.
#   build_packages.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"
ls -l "$out"/*.deb
