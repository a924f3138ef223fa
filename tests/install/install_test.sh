#!/usr/bin/env bash
# The install tree as packagers and client authors meet it: the layout that
# `cmake --install` produces (into a prefix, and staged through DESTDIR), and
# the client of docs/writing-a-client.md built against nothing but the
# installed files, once through pkg-config and once through find_package.
# installed_client_test.cpp then runs those clients against the installed
# server.
#
# Usage: install_test.sh STEP
#   prefix        install into $WORK/prefix and check the tree
#   pkgconfig     build $WORK/client-pkgconfig through pkg-config
#   find_package  build $WORK/client-cmake through find_package(drapen)
#   destdir       stage an install under $WORK/stage and build against it
#   man           render the manual pages and check them for warnings
# The environment names the trees: BUILD_DIR, SOURCE_DIR, WORK, VERSION,
# BINDIR, INCLUDEDIR, LIBDIR, DATADIR, MANDIR, DOCDIR (the GNUInstallDirs paths);
# CXX and GENERATOR are the project's own compiler and CMake generator.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Checks the installed tree under $1 (a prefix, or a staged prefix).
check_tree() {
    local root=$1
    local f
    for f in "$BINDIR/drapen" "$BINDIR/drapen-demo" "$BINDIR/drapen-launch"; do
        [[ -x $root/$f ]] || fail "$f is not installed as a program"
    done
    cmp "$SOURCE_DIR/protocol/wire.hpp" "$root/$INCLUDEDIR/drapen/wire.hpp" ||
        fail "the installed header differs from protocol/wire.hpp"
    for f in "$DATADIR/pkgconfig/drapen.pc" \
             "$DATADIR/cmake/drapen/drapenConfig.cmake" \
             "$DATADIR/cmake/drapen/drapenConfigVersion.cmake" \
             "$DATADIR/cmake/drapen/drapenTargets.cmake" \
             "$MANDIR/man1/drapen.1" "$MANDIR/man1/drapen-demo.1" \
             "$MANDIR/man1/drapen-launch.1" "lib/systemd/system/drapen-kiosk@.service" \
             "lib/systemd/system/drapen-kiosk-app@.service" "lib/systemd/system/drapen-kiosk-login@.service" \
             "lib/udev/rules.d/61-drapen-kiosk.rules" \
             "$DOCDIR/protocol.md" "$DOCDIR/writing-a-client.md"; do
        [[ -f $root/$f ]] || fail "$f is not installed"
    done
    # drapen-window, where SDL2 let it be built, with the layer it preloads
    # where it looks for it.
    if [[ -x $BUILD_DIR/window/drapen-window ]]; then
        [[ -x $root/$BINDIR/drapen-window ]] || fail "$BINDIR/drapen-window is not installed as a program"
        for f in "$LIBDIR/drapen/drapen_vdisplay.so" "$MANDIR/man1/drapen-window.1"; do
            [[ -f $root/$f ]] || fail "$f is not installed"
        done
    fi
}

# The first C++ block of a markdown file.
client_code() {
    awk '/^```cpp$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside' "$1"
}

# The client source every build uses, taken from the documentation so that
# the code readers copy is the code that is tested. The README points to the
# document rather than carrying a copy that could drift from it.
write_client_source() {
    # The pkg-config and find_package builds run at the same time: each
    # writes its own copy and renames it into place, so neither ever reads
    # a half-written file.
    local own="$WORK/client.cpp.$$"
    client_code "$SOURCE_DIR/docs/writing-a-client.md" > "$own"
    [[ -s $own ]] || fail "docs/writing-a-client.md has no cpp block"
    mv -f "$own" "$WORK/client.cpp"
    [[ -z $(client_code "$SOURCE_DIR/README.md") ]] ||
        fail "README.md carries client code of its own; it belongs in docs/writing-a-client.md"
}

# Builds $WORK/client.cpp with the flags pkg-config gives; $1 is the output.
build_with_pkgconfig() {
    local out=$1 cflags libs
    command -v pkg-config >/dev/null || fail "pkg-config is missing (Debian package pkgconf)"
    pkg-config --validate drapen || fail "drapen.pc does not validate"
    [[ $(pkg-config --modversion drapen) == "$VERSION" ]] || fail "drapen.pc has the wrong version"
    cflags=$(pkg-config --cflags drapen)
    libs=$(pkg-config --libs drapen)
    [[ -z $libs ]] || fail "a header-only package should need no libraries, got '$libs'"
    echo "cflags: $cflags"
    "$CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags "$WORK/client.cpp" -o "$out" $libs
}

# Configures and builds the consumer project against the prefix $1 into $2.
build_with_cmake() {
    local prefix=$1 dir=$2
    rm -rf "$dir"
    cmake -S "$SOURCE_DIR/tests/install/consumer" -B "$dir" -G "$GENERATOR" \
        -DCMAKE_CXX_COMPILER="$CXX" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCLIENT_SOURCE="$WORK/client.cpp" \
        -DDRAPEN_EXPECTED_VERSION="$VERSION" >"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; fail "find_package(drapen) project does not configure"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; fail "find_package(drapen) project does not build"; }
}

step_prefix() {
    rm -rf "$WORK/prefix" "$WORK/consumer" "$WORK"/client*
    mkdir -p "$WORK"
    cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" 2>"$WORK/install.err"
    check_tree "$WORK/prefix"
    # A prefix where systemd never looks for units is said, with the fix.
    grep -q "The kiosk units went to $WORK/prefix/lib/systemd/system, where systemd does not look" \
        "$WORK/install.err" || fail "the install did not say that systemd will not find the units"
    grep -qx "ExecStart=$WORK/prefix/$BINDIR/drapen-launch.*" "$WORK/prefix/lib/systemd/system/drapen-kiosk@.service" ||
        fail "the unit does not run the launcher under the prefix given to cmake --install"
    grep -qx "prefix=$WORK/prefix" "$WORK/prefix/$DATADIR/pkgconfig/drapen.pc" ||
        fail "drapen.pc does not name the prefix given to cmake --install"
}

step_pkgconfig() {
    write_client_source
    PKG_CONFIG_PATH="$WORK/prefix/$DATADIR/pkgconfig" build_with_pkgconfig "$WORK/client-pkgconfig"
}

step_find_package() {
    write_client_source
    build_with_cmake "$WORK/prefix" "$WORK/consumer"
    cp "$WORK/consumer/client" "$WORK/client-cmake"
}

# A packager's install: the files land under DESTDIR, the package files name
# the final prefix, and nothing is written to the final prefix itself.
step_destdir() {
    local stage=$WORK/stage final=/opt/drapen-staged-install-test
    rm -rf "$stage" "$WORK/destdir"
    mkdir -p "$WORK/destdir"
    [[ ! -e $final ]] || fail "$final exists before the test"
    DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix "$final"
    check_tree "$stage$final"
    [[ ! -e $final ]] || fail "the staged install wrote to $final"
    grep -qx "prefix=$final" "$stage$final/$DATADIR/pkgconfig/drapen.pc" ||
        fail "a staged drapen.pc must name the final prefix"
    # The manifest (what packagers and uninstallers go by) names final paths,
    # each of them staged, drapen.pc included.
    while read -r f; do
        [[ $f == "$final"/* && -e $stage$f ]] || fail "the install manifest names $f, not staged"
    done < "$BUILD_DIR/install_manifest.txt"
    grep -qx "$final/$DATADIR/pkgconfig/drapen.pc" "$BUILD_DIR/install_manifest.txt" ||
        fail "the install manifest misses drapen.pc"

    client_code "$SOURCE_DIR/docs/writing-a-client.md" > "$WORK/destdir/client.cpp"
    local WORK=$WORK/destdir
    PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH="$stage$final/$DATADIR/pkgconfig" \
        build_with_pkgconfig "$WORK/client-pkgconfig"
    build_with_cmake "$stage$final" "$WORK/consumer"
}

step_man() {
    local page out
    command -v groff >/dev/null || fail "groff is missing (Debian package groff-base)"
    for page in "$SOURCE_DIR"/man/*.1; do
        out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
        [[ -z $out ]] || fail "$page renders with warnings: $out"
        # The NAME line feeds whatis and apropos.
        if command -v lexgrog >/dev/null; then
            lexgrog "$page" >/dev/null || fail "$page has no NAME line that lexgrog can parse"
        fi
        for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"; do
            grep -qE "^\.SH \"?$section\"?$" "$page" || fail "$page has no $section section"
        done
    done
}

case ${1:-} in
    prefix | pkgconfig | find_package | destdir | man) "step_$1" ;;
    *) fail "unknown step '${1:-}'" ;;
esac
