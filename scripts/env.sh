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
    # libdeflate inflates compressed arrays several times faster than zlib;
    # the build uses it when present and zlib otherwise, so it is optional.
    if [ ! -f /usr/include/libdeflate.h ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "orvex: installing libdeflate-dev (optional)" >&2
        (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libdeflate-dev) >/dev/null 2>&1 ||
            echo "orvex: libdeflate-dev could not be installed; compressed arrays inflate with zlib" >&2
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

# The viewer's three.js and the headless browser its test drives: installed
# when running as root on Debian; optional (the viewer says how to install
# three.js, the browser test skips without chromium).
ensure_viewer_packages() {
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null &&
       { [ ! -f /usr/share/javascript/three/three.min.js ] || ! command -v chromium >/dev/null; }; then
        echo "orvex: installing libjs-three and chromium (optional)" >&2
        (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libjs-three chromium) >/dev/null 2>&1 ||
            echo "orvex: libjs-three or chromium could not be installed; the viewer's browser test will skip" >&2
    fi
}

# The venv with the build and test requirements, without building the package.
ensure_venv() {
    ensure_system_packages
    ensure_viewer_packages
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
    # Build requirements, then what the tests use (mypy checks the type stubs;
    # the scanner's optional extras, orvex[scan] and orvex[dask], are tested too;
    # pygltflib and trimesh read exported glTF back).
    local requirements=("scikit-build-core>=0.10" "numpy>=2.0" cmake ninja "pytest>=7" "mypy>=1.10"
                        pyarrow rich "dask[dataframe,distributed]" fsspec pygltflib trimesh)
    local stamp="$VENV/.requirements-installed"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${requirements[*]}" ]; then
        "$VENV/bin/python" -m pip install -q --upgrade pip >&2
        "$VENV/bin/python" -m pip install -q "${requirements[@]}" >&2
        echo "${requirements[*]}" > "$stamp"
    fi
}

# Builds the package's wheel and installs it into the venv. The build is
# incremental (build/{wheel_tag} is kept between runs). With
# ORVEX_WHEEL_FROM_SDIST=1 (CI) the wheel is built from a fresh sdist
# instead, which proves the sdist holds everything the build needs.
ensure_env() {
    ensure_venv
    local wheelhouse="$ROOT/build/wheelhouse"
    rm -rf "$wheelhouse"
    mkdir -p "$wheelhouse"
    local source="$ROOT"
    if [ "${ORVEX_WHEEL_FROM_SDIST:-0}" = 1 ]; then
        echo "orvex: building the sdist" >&2
        (cd "$ROOT" && "$VENV/bin/python" -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' "$wheelhouse") >&2
        source="$(ls "$wheelhouse"/orvex-*.tar.gz)"
    fi
    echo "orvex: building the wheel" >&2
    "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$wheelhouse" "$source" >&2
    "$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$wheelhouse"/orvex-*.whl >&2
}

# The package installed in the venv, built only if it is not there yet (for
# scripts that need some build of it, not the newest one).
ensure_package() {
    ensure_venv
    if ! (cd / && "$VENV/bin/python" -c 'import orvex.fbx' 2>/dev/null); then
        ensure_env
    fi
}
