#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer against it
# with find_package and with pkg-config, and compares what both print for an
# example with the in-tree library's output.  Every installed public header
# must also compile on its own with nothing but the installed tree.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_DIR REFERENCE_PROGRAM EXAMPLE.par "HEADERS"
set -euo pipefail
build=$1 consumer=$2 reference=$3 example=$4 headers=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "consumer_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }
for f in bin/powderfit bin/powderfit-import bin/powderfit-plot bin/powderfit-batch bin/powderfit-studio \
         include/powderfit/model.hpp lib/libpowderfit.so lib/pkgconfig/powderfit.pc \
         lib/cmake/powderfit/powderfitConfig.cmake share/doc/powderfit/data/README.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
soname=$(objdump -p "$prefix/lib/libpowderfit.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libpowderfit.so.1 ] || fail "the library's SONAME is '$soname', expected libpowderfit.so.1"

# Each public header on its own: only the standard library and the other
# installed headers may be reachable.
for h in ${headers//;/ }; do
  echo "#include <powderfit/$h>" >"$work/one.cpp"
  c++ -std=c++20 -fsyntax-only -I"$prefix/include" "$work/one.cpp" || fail "powderfit/$h does not compile on its own"
done

"$reference" "$example" >"$work/expected.txt"
[ "$(wc -l <"$work/expected.txt")" -gt 100 ] || fail "the reference printed too little"

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "find_package(powderfit) failed"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the find_package build failed"; }
"$work/cmake-build/consumer" "$example" >"$work/find_package.txt"
cmp "$work/expected.txt" "$work/find_package.txt" || fail "the find_package consumer printed another simulation"

flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs powderfit)
c++ -std=c++20 "$consumer/consumer.cpp" $flags -o "$work/pkg-consumer" || fail "the pkg-config build failed ($flags)"
LD_LIBRARY_PATH="$prefix/lib" "$work/pkg-consumer" "$example" >"$work/pkg-config.txt"
cmp "$work/expected.txt" "$work/pkg-config.txt" || fail "the pkg-config consumer printed another simulation"
echo "consumer_test: find_package and pkg-config consumers match the library"
