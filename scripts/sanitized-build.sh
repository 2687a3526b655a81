# Sourced by scripts/test, scripts/test-threads and scripts/fuzz: configures a clang build with
# Ninja, optimised for sanitizer runs (-O1, line tables only).
#
#   configure_sanitized_build <build dir> [cmake arguments...]
#
# A build directory left by another generator or compiler is started afresh: CMake cannot
# switch either in place.
configure_sanitized_build() {
  local dir=$1
  shift
  local cache="$dir/CMakeCache.txt"
  if [ -f "$cache" ] && { ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" ||
                          ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$cache"; }; then
    echo "configure: $dir was made with another generator or compiler; starting it afresh"
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "$@" >/dev/null
}
