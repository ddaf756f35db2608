#!/usr/bin/env bash
# The Debian packages of a build folder's programs, made with its CPack
# configuration: file names and version, control fields, contents, maintainer
# scripts, lintian and desktop-file-validate; then, in a throwaway root,
# installation, capture rights, dpkg-reconfigure, upgrade, removal and purge
# (install_scenario.sh). The throwaway root is an overlay over / on a tmpfs in
# a mount namespace of this test's own, so the machine's own files, groups and
# dpkg database stay as they were, also when the test fails.
#   package_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77: skipped, the reason on standard output.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "SKIPPED: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root (dpkg in a mount namespace, file capabilities)"
for tool in dpkg-deb dpkg-shlibdeps cpack unshare; do
    command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh installs it)"
done

failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
equals() {
    [ "$1" = "$2" ] && return 0
    echo "     got:  '$1'"
    echo "     want: '$2'"
    return 1
}
contains() {
    case "$1" in *"$2"*) return 0 ;; esac
    echo "     '$2' not in '$1'"
    return 1
}

work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

arch=$(dpkg --print-architecture)
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
# Read after cpack, which brings the build up to date first.
version=$(cat "$build/generated/version.txt")
echo "packages of $build, version $version"
echo "($SECONDS s) packages made"
mkdir "$work/debs"
for package in velthar morquin; do
    deb="$work/cpack/${package}_${version}_${arch}.deb"
    check "$package: file name ${package}_${version}_${arch}.deb" test -f "$deb"
    [ -f "$deb" ] && mv "$deb" "$work/debs/"
done
[ "$failures" = 0 ] || { ls "$work/cpack"; exit 1; }

# What each package must hold, beyond its program; the manual pages and the
# driver's series units come with the folders that provide them.
expected_files() {
    local package=$1 size
    echo "./usr/bin/$package"
    echo "./usr/share/applications/$package.desktop"
    echo "./usr/share/icons/hicolor/scalable/apps/$package.svg"
    for size in 16 32 48 64 128 256; do
        echo "./usr/share/icons/hicolor/${size}x${size}/apps/$package.png"
    done
    echo "./usr/share/doc/$package/copyright"
    echo "./usr/share/doc/$package/changelog.gz"
    [ ! -f "$source_dir/packaging/man/$package.1" ] || echo "./usr/share/man/man1/$package.1.gz"
    if [ "$package" = morquin ]; then
        echo ./lib/systemd/system/morquin.service
        echo ./etc/default/morquin
    elif [ -f "$source_dir/packaging/velthar-series.service" ]; then
        echo ./lib/systemd/system/velthar-series.service
        [ ! -f "$source_dir/packaging/velthar-series.timer" ] || echo ./lib/systemd/system/velthar-series.timer
        [ ! -f "$source_dir/packaging/velthar-series.default" ] || echo ./etc/default/velthar-series
    fi
}

# "Width Height" of a PNG file, from its IHDR chunk.
png_size() {
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }'
}

check_package() {
    local package=$1 Program=$2
    local deb="$work/debs/${package}_${version}_${arch}.deb"
    local tree="$work/tree-$package" control="$work/control-$package"
    dpkg-deb -x "$deb" "$tree"
    dpkg-deb -e "$deb" "$control"

    # Contents: every expected file, and nothing outside Debian's places.
    local listed
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    local file
    while read -r file; do
        check "$package: holds $file" contains "$listed" "$file"
    done < <(expected_files "$package")
    local stray
    stray=$(grep -Ev '^\./(usr/bin|usr/share/(applications|icons/hicolor|doc/'"$package"'|'"$package"'|man/man1)|lib/systemd/system|etc/default)/' \
        <<<"$listed" || true)
    check "$package: no file outside the FHS places" equals "$stray" ""
    check "$package: program mode 0755 in the archive" \
        equals "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/'"$package"'" { print $1, $2 }')" "-rwxr-xr-x root/root"

    # Control fields: the version the program prints, and the dependencies
    # from the shared libraries next to those of the maintainer scripts.
    check "$package: Package" equals "$(dpkg-deb -f "$deb" Package)" "$package"
    check "$package: Version" equals "$(dpkg-deb -f "$deb" Version)" "$version"
    check "$package: Architecture" equals "$(dpkg-deb -f "$deb" Architecture)" "$arch"
    check "$package: Section" equals "$(dpkg-deb -f "$deb" Section)" net
    local depends dependency
    depends=$(dpkg-deb -f "$deb" Depends)
    for dependency in "libc6 (" "libpcap0.8 (" "libqt6core6 (" "libqt6widgets6 (" "libstdc++6 (" \
        "debconf (>= 0.5) | debconf-2.0" adduser libcap2-bin qt6-qpa-plugins; do
        check "$package: depends on $dependency" contains "$depends" "$dependency"
    done
    check "$package: --version prints the package's version" \
        equals "$(QT_QPA_PLATFORM=offscreen "$tree/usr/bin/$package" --version)" "$Program $version"

    # Maintainer scripts: executable shell that parses; conffiles exactly
    # the files under /etc.
    local script
    for script in config postinst postrm; do
        check "$package: $script executable" test -x "$control/$script"
        check "$package: $script parses" sh -n "$control/$script"
    done
    check "$package: debconf template" grep -q "^Template: $package/capture-without-root$" "$control/templates"
    check "$package: conffiles are the files under /etc" \
        equals "$(sort "$control/conffiles" 2>/dev/null)" "$(grep '^\./etc/' <<<"$listed" | sed 's/^\.//')"

    # Desktop entry and icons.
    local desktop="$tree/usr/share/applications/$package.desktop"
    if command -v desktop-file-validate >/dev/null; then
        check "$package: desktop-file-validate" equals "$(desktop-file-validate "$desktop" 2>&1)" ""
    else
        echo "NOTE $package: desktop-file-validate is missing (desktop-file-utils), not run"
    fi
    check "$package: desktop entry runs /usr/bin/$package" grep -qx "Exec=$package" "$desktop"
    check "$package: desktop entry's icon" grep -qx "Icon=$package" "$desktop"
    local size
    for size in 16 32 48 64 128 256; do
        local png="$tree/usr/share/icons/hicolor/${size}x${size}/apps/$package.png"
        [ -f "$png" ] && check "$package: ${size}x${size} icon's size" equals "$(png_size "$png")" "$size $size"
    done

}

# lintian, once for both packages (it takes a while): no errors.
run_lintian() {
    local report status=0
    report=$(lintian --fail-on error "$@" 2>&1) || status=$?
    grep -v '^running with root privileges' <<<"$report" | sed 's/^/     lintian: /'
    return "$status"
}

check_package velthar Velthar
check_package morquin Morquin
if command -v lintian >/dev/null; then
    check "lintian reports no error" run_lintian "$work"/debs/*.deb
else
    echo "NOTE lintian is missing, not run"
fi
echo "($SECONDS s) archives checked"

# The throwaway root: / as a read-only lower layer, every change in a tmpfs
# that goes away with this namespace.
separate=""
for folder in /usr /etc /var; do
    if mountpoint -q "$folder"; then separate="$separate $folder"; fi
done
if [ -n "$separate" ]; then
    echo "NOTE installation not checked: $separate are mounted apart from / (the overlay covers / alone)"
elif ! unshare --mount true 2>/dev/null; then
    echo "NOTE installation not checked: no mount namespace here (unshare --mount refused)"
else
    mkdir "$work/layers"
    cp "$here/install_scenario.sh" "$work/debs/"
    # A PID namespace too: no process started in there outlives the test.
    if ! unshare --mount --propagation private --pid --fork bash -euo pipefail -c '
        work=$1
        mount -t tmpfs -o mode=0755 package-test "$work/layers"
        mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
        mount -t overlay overlay \
            -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/layers/root"
        root=$work/layers/root
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs tmpfs "$root/tmp"
        mount -t tmpfs tmpfs "$root/run"
        mkdir "$root/tmp/debs"
        cp "$work"/debs/* "$root/tmp/debs/"
        exec chroot "$root" /bin/bash /tmp/debs/install_scenario.sh "$2" "$3"
    ' package-test "$work" "$version" "$arch"; then
        failures=$((failures + 1))
    fi
fi

echo "($SECONDS s) installation checked"
if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
