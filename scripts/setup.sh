# Sourced by scripts/test and scripts/run: installs what is missing, then builds into ./build.
# Fast when everything is in place (a no-op ninja run).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PACKAGES=(g++ meson ninja-build pkg-config python3-dev python3-mesonpy python3-pytest python3-six
          python3-pip openjdk-17-jdk-headless clang-format)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
export JAVA_HOME="${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}"
export PATH="$JAVA_HOME/bin:$PATH"
PY=/usr/bin/python3
# VARDELPY_SANITIZE=1 builds with AddressSanitizer and UBSan, by default into ./build-asan
# (VARDELPY_BUILD_DIR names another directory); scripts/test then runs under their runtime.
# VARDELPY_ASSERT=1 builds the release build with assertions on, by default into ./build-assert.
SETUP_ARGS=()
if [ "${VARDELPY_ASSERT:-}" = 1 ]; then
    export VARDELPY_BUILD_DIR="${VARDELPY_BUILD_DIR:-$REPO/build-assert}"
    SETUP_ARGS=(-Db_ndebug=false)
elif [ "${VARDELPY_SANITIZE:-}" = 1 ]; then
    export VARDELPY_BUILD_DIR="${VARDELPY_BUILD_DIR:-$REPO/build-asan}"
    SETUP_ARGS=(-Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debugoptimized
                "-Dcpp_args=-fsanitize=float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer")
fi
BUILD="${VARDELPY_BUILD_DIR:-$REPO/build}"
# A build directory made with other options is made again with these.
STAMP="$BUILD/.vardelpy-setup-args"
if [ ! -f "$BUILD/build.ninja" ]; then
    meson setup "$BUILD" "$REPO" "${SETUP_ARGS[@]}" >/dev/null
    printf '%s' "${SETUP_ARGS[*]}" > "$STAMP"
elif [ "$(cat "$STAMP" 2>/dev/null)" != "${SETUP_ARGS[*]}" ]; then
    meson setup --wipe "$BUILD" "$REPO" "${SETUP_ARGS[@]}" >/dev/null
    printf '%s' "${SETUP_ARGS[*]}" > "$STAMP"
fi
ninja -C "$BUILD" >/dev/null
STAGE="$("$PY" "$REPO/scripts/stage.py" "$BUILD")"
