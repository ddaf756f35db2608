#!/bin/bash
# Run by package_test.sh as root inside its throwaway root, with the two
# packages in /tmp/debs: installs them with dpkg and its maintainer scripts
# as a machine would, and checks what each step leaves behind.
#   install_scenario.sh VERSION ARCH
set -u

version=$1
arch=$2
debs=/tmp/debs
group=netcapture
export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C.UTF-8

failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
        return 1
    fi
}
equals() {
    [ "$1" = "$2" ] && return 0
    echo "     got:  '$1'"
    echo "     want: '$2'"
    return 1
}
# Runs dpkg (or another command that must succeed), showing its output on failure.
quietly() {
    local output
    if ! output=$("$@" 2>&1); then
        echo "$output" | sed 's/^/     /'
        return 1
    fi
}

deb_of() { echo "$debs/${1}_${version}_${arch}.deb"; }
program_of() { echo "/usr/bin/$1"; }
mode_of() { stat -c '%a %U %G' "$(program_of "$1")"; }
caps_of() { getcap "$(program_of "$1")" | cut -d' ' -f2-; }
override_of() { dpkg-statoverride --list "$(program_of "$1")" || true; }
answer() {
    echo "$1 $1/capture-without-root boolean $2" | debconf-set-selections
}

# With capture rights: 0750 root:netcapture through our statoverride, the
# two capabilities. Without: 0755 root:root, none, no statoverride.
expect_capture() {
    local package=$1 when=$2
    check "$package $when: mode 0750 root:$group" equals "$(mode_of "$package")" "750 root $group"
    check "$package $when: capabilities" equals "$(caps_of "$package")" "cap_net_admin,cap_net_raw=ep"
    check "$package $when: statoverride" equals "$(override_of "$package")" \
        "root $group 750 $(program_of "$package")"
}
expect_no_capture() {
    local package=$1 when=$2
    check "$package $when: mode 0755 root:root" equals "$(mode_of "$package")" "755 root root"
    check "$package $when: no capabilities" equals "$(caps_of "$package")" ""
    check "$package $when: no statoverride" equals "$(override_of "$package")" ""
}

# Prefixes that run a command as user nobody, in group netcapture or in
# none; through a shell, because setpriv itself still holds root's
# capabilities when it starts the command and so passes any file mode. Each
# step execs the next: the command keeps the process.
as_member=()
as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c 'exec "$@"' nobody)
refused_to_others() { ! "${as_other[@]}" "$1" --version >/dev/null 2>&1; }

# Morquin hosting on loopback in a network namespace of its own, run
# through the given command prefix (as_member for user nobody): prints
# "status N" and its lines. It needs capture rights to start hosting.
host_node() {
    unshare --net bash -c '
        ip link set lo up
        "$@" /usr/bin/morquin --host 127.0.0.1 --port 20000 >/tmp/host.log 2>&1 &
        node=$!
        for _ in $(seq 200); do
            grep -q "hosting on" /tmp/host.log && break
            kill -0 "$node" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$node" 2>/dev/null
        wait "$node"
        echo "status $?"
        cat /tmp/host.log' host "$@"
}
hosted() {
    grep -q '^status 0$' <<<"$1" && grep -q 'hosting on 127.0.0.1 port 20000, capturing on lo' <<<"$1"
}
not_hosted() {
    ! grep -q '^status 0$' <<<"$1" && ! grep -q 'hosting on' <<<"$1"
}
show() { sed 's/^/     /' <<<"$1"; }

# A clean start: no package of ours and no group netcapture (the lower
# layer is this machine, which may have either).
dpkg --purge velthar morquin >/dev/null 2>&1
! getent group "$group" >/dev/null || groupdel "$group"

check "install both packages" quietly dpkg -i "$(deb_of velthar)" "$(deb_of morquin)"
gid=$(getent group "$group" | cut -d: -f3)
as_member=(setpriv --reuid=65534 --regid=65534 --groups="$gid" /bin/sh -c 'exec "$@"' nobody)
check "group $group created" test -n "$gid"
check "group $group is a system group" test "${gid:-1000}" -lt 1000
for package in velthar morquin; do
    expect_capture "$package" "installed"
    Program=$(sed 's/./\U&/' <<<"$package")
    check "$package: --version as root" equals "$(/usr/bin/"$package" --version)" "$Program $version"
    check "$package: a member of $group runs it" equals \
        "$("${as_member[@]}" /usr/bin/"$package" --version 2>&1)" \
        "$Program $version"
    check "$package: anybody else may not" \
        refused_to_others "/usr/bin/$package"
    check "$package: desktop entry installed" test -f "/usr/share/applications/$package.desktop"
    check "$package: 48x48 icon installed" test -f "/usr/share/icons/hicolor/48x48/apps/$package.png"
    check "$package: copyright installed" test -f "/usr/share/doc/$package/copyright"
    page=$(ls /usr/share/man/man1/"$package".1* 2>/dev/null | head -n 1)
    if [ -n "$page" ]; then
        check "$package: man -l without warnings" equals "$(MANROFFSEQ='' MANWIDTH=80 \
            man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)" ""
        check "$package: man -l shows the page" bash -c "MANWIDTH=80 man -l '$page' | grep -qi '$package'"
    else
        echo "NOTE $package: no manual page in the package"
    fi
done
check "morquin.service installed" test -f /lib/systemd/system/morquin.service
check "morquin.service runs /usr/bin/morquin" grep -q '^ExecStart=/usr/bin/morquin ' /lib/systemd/system/morquin.service
check "morquin.service's user may run it" grep -qx "SupplementaryGroups=$group" /lib/systemd/system/morquin.service
if command -v systemd-analyze >/dev/null; then
    # The Documentation= page is checked once a manual page is installed.
    man_check=--man=no
    [ -z "$(ls /usr/share/man/man1/morquin.1* 2>/dev/null)" ] || man_check=--man=yes
    check "morquin.service passes systemd-analyze verify" \
        quietly systemd-analyze verify "$man_check" /lib/systemd/system/morquin.service
fi
check "morquin.service not enabled" test -z "$(find /etc/systemd/system -name 'morquin*' 2>/dev/null)"
check "/etc/default/morquin a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' morquin | grep -q '/etc/default/morquin '"

# A member of the group captures without root.
output=$(host_node "${as_member[@]}")
check "a member of $group hosts (captures) without root" hosted "$output" || show "$output"

# An upgrade (the same version again) keeps the rights.
check "reinstall both" quietly dpkg -i "$(deb_of velthar)" "$(deb_of morquin)"
expect_capture velthar "reinstalled"
expect_capture morquin "reinstalled"

# The administrator's "no": dpkg-reconfigure takes the rights away, the
# answer holds across an upgrade, and "yes" gives them back.
answer morquin false
check "dpkg-reconfigure morquin (no)" quietly dpkg-reconfigure -f noninteractive morquin
expect_no_capture morquin "answered no"
expect_capture velthar "other package answered no"
output=$(host_node)
check "root hosts without capture rights" hosted "$output" || show "$output"
output=$(host_node "${as_member[@]}")
check "then a member of $group cannot host" not_hosted "$output" || show "$output"
check "reinstall morquin answered no" quietly dpkg -i "$(deb_of morquin)"
expect_no_capture morquin "reinstalled, answered no"
answer morquin true
check "dpkg-reconfigure morquin (yes)" quietly dpkg-reconfigure -f noninteractive morquin
expect_capture morquin "answered yes again"

# A mode changed by hand (anyone may run it) is set back before the
# capabilities go on again, by a reconfigure as by an upgrade.
for step in "dpkg-reconfigure -f noninteractive morquin" "dpkg -i $(deb_of morquin)"; do
    chmod 0755 /usr/bin/morquin
    chgrp root /usr/bin/morquin
    check "$step after a hand chmod 755" quietly $step
    expect_capture morquin "after a hand chmod 755 and $step"
done

# A statoverride of the administrator's own stays, across an upgrade too.
dpkg-statoverride --remove /usr/bin/morquin
dpkg-statoverride --update --add root root 0700 /usr/bin/morquin
check "reinstall morquin with the administrator's statoverride" quietly dpkg -i "$(deb_of morquin)"
check "administrator's mode kept" equals "$(mode_of morquin)" "700 root root"
check "administrator's statoverride kept" equals "$(override_of morquin)" "root root 700 /usr/bin/morquin"
dpkg-statoverride --remove /usr/bin/morquin
check "dpkg-reconfigure morquin after the administrator's statoverride" \
    quietly dpkg-reconfigure -f noninteractive morquin
expect_capture morquin "statoverride of the administrator removed"

# Removal undoes the installation; the group stays while the other package
# or a member needs it.
check "remove velthar" quietly dpkg --remove velthar
check "velthar's program gone" test ! -e /usr/bin/velthar
check "velthar's statoverride gone" equals "$(override_of velthar)" ""
check "velthar's answer kept until purge" bash -c "debconf-show velthar | grep -q capture-without-root"
check "purge velthar" quietly dpkg --purge velthar
check "velthar's answer purged" equals "$(debconf-show velthar 2>/dev/null)" ""
check "group kept for morquin" quietly getent group "$group"
usermod -a -G "$group" nobody
check "purge morquin with a member in $group" quietly dpkg --purge morquin
check "group kept for its member" quietly getent group "$group"
check "morquin's statoverride gone" equals "$(override_of morquin)" ""
check "/etc/default/morquin purged" test ! -e /etc/default/morquin
check "morquin.service gone" test ! -e /lib/systemd/system/morquin.service
gpasswd -d nobody "$group" >/dev/null
check "install morquin again" quietly dpkg -i "$(deb_of morquin)"
check "purge morquin, the last one" quietly dpkg --purge morquin
check "group $group removed" bash -c "! getent group $group"
check "no statoverride left" equals "$(dpkg-statoverride --list | grep -c "$group")" 0
check "no file of the packages left" equals "$(ls -d /usr/bin/velthar /usr/bin/morquin \
    /usr/share/applications/velthar.desktop /usr/share/applications/morquin.desktop \
    /usr/share/doc/velthar /usr/share/doc/morquin 2>/dev/null)" ""

exit $((failures != 0))
