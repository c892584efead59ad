# Shared settings for the build scripts (sourced, not run).
QUILLMERE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLMERE_BUILD_DIR:-$QUILLMERE_ROOT/build}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
JOBS="${JOBS:-$(nproc)}"

quillmere_configure() {
  cmake -S "$QUILLMERE_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

quillmere_build() {
  quillmere_configure "$@"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
