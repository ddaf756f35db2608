#!/usr/bin/env bash
# cmake/WriteProjectVersion.cmake over a table of repository states: the
# version it writes, that it is a valid Debian version, and that each state
# sorts after the one before it as dpkg compares versions.
#   project_version_test.sh SOURCE_DIR
set -euo pipefail

script=$(cd "$1" && pwd)/cmake/WriteProjectVersion.cmake
command -v git >/dev/null || { echo "SKIPPED: git is missing"; exit 77; }
command -v dpkg >/dev/null || { echo "SKIPPED: dpkg is missing"; exit 77; }

work=$(mktemp -d /tmp/project-version-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
failures=0

# Writes the version of $repo (or of a folder without .git) and prints it;
# checks that the header carries the same.
version_of() {
    rm -f "$work/ProjectVersion.h" "$work/version.txt"
    cmake -DSOURCE_DIR="$1" -DFALLBACK_VERSION=1.0 -DGIT_EXECUTABLE="$(command -v git)" \
        -DHEADER="$work/ProjectVersion.h" -DTEXT="$work/version.txt" -P "$script"
    local version
    version=$(cat "$work/version.txt")
    grep -qx "#define NETKIT_VERSION \"$version\"" "$work/ProjectVersion.h" ||
        { echo "FAIL header does not carry $version" >&2; return 1; }
    echo "$version"
}

commit() {
    git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$1"
}

mkdir -p "$repo" "$work/plain"
git -C "$repo" init -q
previous=""
# state | expected version (HASH: the abbreviated commit)
while IFS='|' read -r state pattern; do
    case "$state" in
        "no repository") actual=$(version_of "$work/plain") ;;
        "first commit") commit one; actual=$(version_of "$repo") ;;
        "second commit") commit two; actual=$(version_of "$repo") ;;
        "tag 1.1-rc1") git -C "$repo" tag v1.1-rc1; actual=$(version_of "$repo") ;;
        "after rc1") commit three; actual=$(version_of "$repo") ;;
        "tag 1.1") commit four; git -C "$repo" tag 1.1; actual=$(version_of "$repo") ;;
        "3 after 1.1") commit five; commit six; commit seven; actual=$(version_of "$repo") ;;
        "12 after 1.1") for n in $(seq 9); do commit "c$n"; done; actual=$(version_of "$repo") ;;
    esac
    hash=$(git -C "$repo" rev-parse --short=7 HEAD 2>/dev/null || true)
    expected=${pattern//HASH/$hash}
    if [ "$actual" != "$expected" ]; then
        echo "FAIL $state: got '$actual', want '$expected'"
        failures=$((failures + 1))
        continue
    fi
    if ! dpkg --validate-version "$actual" 2>/dev/null; then
        echo "FAIL $state: '$actual' is no Debian version"
        failures=$((failures + 1))
    elif [ -n "$previous" ] && ! dpkg --compare-versions "$actual" gt "$previous"; then
        echo "FAIL $state: '$actual' does not sort after '$previous'"
        failures=$((failures + 1))
    else
        echo "ok   $state: $actual"
    fi
    previous=$actual
done <<'TABLE'
no repository|1.0
first commit|1.0+git1.gHASH
second commit|1.0+git2.gHASH
tag 1.1-rc1|1.1~rc1
after rc1|1.1~rc1+1.gHASH
tag 1.1|1.1
3 after 1.1|1.1+3.gHASH
12 after 1.1|1.1+12.gHASH
TABLE

[ "$failures" = 0 ] || exit 1
