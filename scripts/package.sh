#!/usr/bin/env bash
# Builds the Debian packages velthar and morquin into dist/, with Debian's
# hardening flags, in a build folder of their own (build-package), and
# checks them with lintian.
#   bash scripts/package.sh
# Install them with: apt install ./dist/velthar_*.deb ./dist/morquin_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build-package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETKIT_SANITIZE= \
    -DNETKIT_BUILD_TESTS=OFF -DNETKIT_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
mkdir -p dist
version=$(cat "$build/generated/version.txt")
arch=$(dpkg --print-architecture)
for package in velthar morquin; do
    rm -f dist/"$package"_*.deb
    mv "$build/cpack/${package}_${version}_${arch}.deb" dist/
done
ls -l dist/*_"$version"_"$arch".deb

if command -v lintian >/dev/null; then
    lintian --fail-on error dist/velthar_"$version"_"$arch".deb dist/morquin_"$version"_"$arch".deb
fi
