# Shared settings for the build scripts (sourced, not run).
QUILLMERE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLMERE_BUILD_DIR:-$QUILLMERE_ROOT/build}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Relative paths in the cache keys, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR="$QUILLMERE_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
JOBS="${JOBS:-$(nproc)}"

quillmere_configure() {
  cmake -S "$QUILLMERE_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

quillmere_build() {
  quillmere_configure "$@"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
