# Sourced by the scripts in this folder: makes .venv (Python 3.12) with the
# build requirements and the package built from this checkout.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ORVEX_VENV puts the venv elsewhere (default: .venv in the checkout).
VENV="${ORVEX_VENV:-$ROOT/.venv}"

find_python312() {
    local candidate
    for candidate in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if command -v "$candidate" >/dev/null 2>&1 &&
           "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

ensure_system_packages() {
    # zlib's headers for the FBX reader's deflate support.
    if [ ! -f /usr/include/zlib.h ]; then
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
            echo "orvex: installing zlib1g-dev" >&2
            (apt-get update -qq && apt-get install -y -qq zlib1g-dev) >/dev/null
        else
            echo "orvex: zlib development headers are missing (Debian: apt-get install zlib1g-dev)" >&2
            exit 1
        fi
    fi
}

# Installs Debian packages (as root) or says which are missing: apt_need CMD PKG...
apt_need() {
    local cmd="$1"; shift
    command -v "$cmd" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "orvex: installing $*" >&2
        (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@") >/dev/null
    else
        echo "orvex: $cmd is missing (Debian: apt-get install $*)" >&2
        exit 1
    fi
}

# The venv with the build and test requirements, without building the package.
ensure_venv() {
    ensure_system_packages
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        local py
        if ! py="$(find_python312)"; then
            echo "orvex: no Python 3.12 found (looked on PATH and in ~/.pyenv/versions/3.12*)." >&2
            echo "orvex: install Python 3.12 (e.g. 'pyenv install 3.12') and run this again." >&2
            exit 1
        fi
        echo "orvex: creating $VENV with $py" >&2
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
    fi
    local stamp="$VENV/.requirements-installed"
    if [ ! -f "$stamp" ]; then
        "$VENV/bin/python" -m pip install -q --upgrade pip >&2
        "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja "pytest>=7" >&2
        touch "$stamp"
    fi
}

ensure_env() {
    ensure_venv
    # Incremental: the build directory is kept between runs.
    echo "orvex: building the package" >&2
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps "$ROOT" >&2
}
