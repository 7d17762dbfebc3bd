#!/usr/bin/env bash
# tools/deps.sh - installs the Debian packages the build and the tests need,
# only those that are missing.  Sourced by test.sh and run.sh.
# "qn_install_deps" installs what building and running take; test.sh calls
# "qn_install_deps test", which adds clang with its runtime libraries (the
# fuzz targets are built with clang's libFuzzer and sanitizers) and
# clang-format (the format check of changed files), the POP3 client mpop
# (a real client of the POP3 server in its system tests) and strace (the POP3
# server's tests kill it at chosen system calls and watch which thread syncs).
qn_install_deps() {
    local pkgs=(cmake ninja-build g++ libgtest-dev libpcre2-dev libcrypt-dev python3 dnsmasq-base)
    [ "${1:-}" = test ] && pkgs+=(clang libclang-rt-14-dev clang-format mpop strace)
    local missing=()
    local p
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq || return 1
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
}
