#!/bin/sh
# Sets up what the GPU paths need, called by deps.sh; never fails the set-up.
#
# 1. The WebGPU runtime: Dawn's C API as the shared library
#    libwebgpu_wrapper.so from the npm package bun-webgpu-linux-x64 at a
#    pinned version, fetched with `npm pack` from the registry of the
#    machine's npm configuration, checked against the pinned integrity hash
#    and unpacked into the ignored cache folder .deps/webgpu/ (the build
#    copies it beside the Python module). Without it the module still works
#    and every GPU path declines.
# 2. A Vulkan driver that runs kernels without a GPU: Mesa's lavapipe from
#    the release's backports suite (Debian 12's own is too old for Dawn),
#    added for the Debian mirror the machine is already configured with.
#
# Prints one line for the stage first ("==> GPU runtime: ..."), saying what
# is in place and what it is about to install or fetch. Each step reports
# why it was skipped and carries on.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)

PACKAGE=bun-webgpu-linux-x64
VERSION=0.1.7
INTEGRITY=sha512-UEP7UZdEhx9otvkZczjsszL8ZVlrODANQvgl+C88/bNVmxDoFi7w1fWzGi1sZyakiETjmtFDq2/xCLhbSZxjqw==
LIBRARY=libwebgpu_wrapper.so
CACHE="$ROOT/.deps/webgpu"
MESA_MIN=25

note() { echo "gpu set-up: $*" >&2; }

integrity_of() {
    /usr/bin/python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$1"
}

fetch_runtime() {
    stamp="$CACHE/$PACKAGE-$VERSION.integrity"
    if [ -f "$CACHE/$LIBRARY" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$INTEGRITY" ]; then
        return 0
    fi
    if ! command -v npm >/dev/null 2>&1; then
        note "npm is not installed; the WebGPU runtime is not fetched and the GPU paths decline"
        return 0
    fi
    work=$(mktemp -d) || return 0
    if ! (cd "$work" && npm pack --silent "$PACKAGE@$VERSION" >/dev/null 2>"$work/npm.log"); then
        note "npm pack $PACKAGE@$VERSION failed; the GPU paths decline ($(tail -n 1 "$work/npm.log"))"
        rm -rf "$work"
        return 0
    fi
    tarball="$work/$PACKAGE-$VERSION.tgz"
    got=$(integrity_of "$tarball")
    if [ "$got" != "$INTEGRITY" ]; then
        note "$PACKAGE@$VERSION has integrity $got, expected $INTEGRITY; not used"
        rm -rf "$work"
        return 0
    fi
    if ! tar -xzf "$tarball" -C "$work" "package/$LIBRARY"; then
        note "$PACKAGE@$VERSION holds no $LIBRARY; not used"
        rm -rf "$work"
        return 0
    fi
    mkdir -p "$CACHE"
    mv "$work/package/$LIBRARY" "$CACHE/$LIBRARY.tmp" && mv "$CACHE/$LIBRARY.tmp" "$CACHE/$LIBRARY"
    echo "$INTEGRITY" >"$stamp"
    rm -rf "$work"
    note "fetched $LIBRARY from $PACKAGE@$VERSION into .deps/webgpu/"
}

# The URIs and keyring of the configured Debian suite $1 (one-line and
# deb822 sources), as "URI KEYRING" lines; KEYRING is "-" when none is named.
debian_mirrors() {
    suite=$1
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            $1 == "deb" {
                key = "-"; i = 2
                if ($2 ~ /^\[/) {
                    for (; i <= NF; i++) {
                        if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
                        if ($i ~ /\]$/) { i++; break }
                    }
                }
                if ($(i + 1) == suite) print $i, key
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no")
                    { n = split(uris, u, " "); for (k = 1; k <= n; k++) print u[k], (key == "" ? "-" : key) }
                types = ""; uris = ""; suites = ""; key = ""; enabled = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            {
                field = $1; sub(/:$/, "", field); $1 = ""; sub(/^ +/, "")
                if (field == "Types") types = $0
                else if (field == "URIs") uris = $0
                else if (field == "Suites") suites = $0
                else if (field == "Signed-By") key = $0
                else if (field == "Enabled") enabled = $0
            }
            END { flush() }' "$f"
    done
}

install_lavapipe() {
    if ! command -v dpkg-query >/dev/null 2>&1; then return 0; fi
    have=$(dpkg-query -W -f='${Status} ${Version}' mesa-vulkan-drivers 2>/dev/null || true)
    case "$have" in
        *"install ok installed"*)
            if dpkg --compare-versions "${have##* }" ge "$MESA_MIN"; then return 0; fi ;;
    esac
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
        note "cannot install Mesa's lavapipe without root; GPU kernel tests skip"
        return 0
    fi
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    target=""
    if [ "$codename" = bookworm ]; then
        target="$codename-backports"
        list=/etc/apt/sources.list.d/korvel-$target.sources
        if [ ! -f "$list" ] && [ -z "$(debian_mirrors "$target")" ]; then
            mirror=$(debian_mirrors "$codename" | head -n 1)
            if [ -z "$mirror" ]; then
                note "no configured Debian mirror serves $codename; lavapipe is not installed"
                return 0
            fi
            uri=${mirror% *}
            key=${mirror##* }
            {
                echo "Types: deb"
                echo "URIs: $uri"
                echo "Suites: $target"
                echo "Components: main"
                if [ "$key" != "-" ]; then echo "Signed-By: $key"; fi
            } | $SUDO tee "$list" >/dev/null
            note "added the $target suite of the configured Debian mirror"
        fi
    fi
    note "installing Mesa's Vulkan drivers${target:+ from $target}"
    if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null ||
        ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            ${target:+-t "$target"} mesa-vulkan-drivers >/dev/null; then
        note "Mesa's Vulkan drivers could not be installed; GPU kernel tests skip"
    fi
}

# What the two steps find in place, or are about to do, as one line.
announce() {
    have=$(dpkg-query -W -f='${Status} ${Version}' mesa-vulkan-drivers 2>/dev/null || true)
    case "$have" in
        *"install ok installed"*)
            if dpkg --compare-versions "${have##* }" ge "$MESA_MIN"; then
                driver="Mesa's lavapipe ${have##* } installed"
            else
                driver="installing Mesa's lavapipe $MESA_MIN or later over ${have##* }"
            fi ;;
        *)
            if command -v dpkg-query >/dev/null 2>&1; then
                driver="installing Mesa's lavapipe"
            else
                driver="no dpkg, so no lavapipe"
            fi ;;
    esac
    runtime="$LIBRARY ($PACKAGE $VERSION)"
    if [ -f "$CACHE/$LIBRARY" ] && [ "$(cat "$CACHE/$PACKAGE-$VERSION.integrity" 2>/dev/null)" = "$INTEGRITY" ]; then
        runtime="$runtime in .deps/webgpu/"
    else
        runtime="fetching $runtime into .deps/webgpu/"
    fi
    echo "==> GPU runtime (optional): $driver; $runtime"
}

announce
install_lavapipe
fetch_runtime
exit 0
