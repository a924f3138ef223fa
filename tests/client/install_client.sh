#!/usr/bin/env bash
# The installed client library as an author meets it: the tree that
# `cmake --install` puts under a prefix, and the C client of
# docs/writing-a-client.md built with a C compiler against nothing but the
# installed files, through pkg-config (shared and static) and through
# find_package (shared and static). installed_client_library_test then runs
# those clients, and the installed Python panel, against the server.
#
# Usage: install_client.sh STEP
#   prefix        install into $WORK/prefix and check the library's files;
#                 the guide's Python client goes to $WORK/client.py
#   pkgconfig     build $WORK/client-pc and $WORK/client-pc-static
#   find_package  build $WORK/client-cmake and $WORK/client-cmake-static
#   man           render the library's manual page and check it for warnings
# The environment names the trees: BUILD_DIR, SOURCE_DIR, WORK, VERSION,
# INCLUDEDIR, LIBDIR, LIBEXECDIR, DATADIR, MANDIR, DOCDIR, PYTHONDIR; CC and GENERATOR
# are the project's own C compiler and CMake generator; SANITIZE_FLAGS, in
# the sanitized tree, what a program linking its library needs.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The first block of a language in the client author's guide, the code
# readers copy, written to $WORK/$2.
write_guide_block() {
    local own="$WORK/$2.$$"
    awk -v fence="\`\`\`$1" '$0 == fence { inside = 1; next } inside && /^```$/ { exit } inside' \
        "$SOURCE_DIR/docs/writing-a-client.md" > "$own"
    [[ -s $own ]] || fail "docs/writing-a-client.md has no $1 block"
    mv -f "$own" "$WORK/$2"
}
write_client_source() { write_guide_block c client.c; }

step_prefix() {
    rm -rf "$WORK"
    mkdir -p "$WORK"
    cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null
    local root=$WORK/prefix f
    for f in "$LIBDIR/libdrapen-client.so.0" "$LIBDIR/libdrapen-client.a" "$INCLUDEDIR/drapen/client.h" \
             "$DATADIR/pkgconfig/drapen-client.pc" "$MANDIR/man3/libdrapen-client.3" \
             "$PYTHONDIR/drapen/__init__.py" "$PYTHONDIR/drapen/_library.py" \
             "$DOCDIR/examples/status-board.c" "$DOCDIR/examples/animation.cpp" "$DOCDIR/examples/panel.py"; do
        [[ -f $root/$f ]] || fail "$f is not installed"
    done
    for f in drapen-status-board drapen-animation; do
        [[ -x $root/$LIBEXECDIR/drapen/examples/$f ]] || fail "$LIBEXECDIR/drapen/examples/$f is not installed as a program"
        # It finds the library of the prefix, wherever the prefix is.
        # Whole before grep: grep -q stops at its match, and under pipefail
        # the writer it leaves behind would fail the pipeline.
        grep -q "=> $root/.*libdrapen-client" <<<"$(ldd "$root/$LIBEXECDIR/drapen/examples/$f")" ||
            fail "$f does not find the installed library"
    done
    grep -qx "LIBRARY = \"$root/$LIBDIR/libdrapen-client.so.0\"" "$root/$PYTHONDIR/drapen/_library.py" ||
        fail "the Python module does not name the installed library"
    write_guide_block python client.py
}

step_pkgconfig() {
    write_client_source
    export PKG_CONFIG_PATH=$WORK/prefix/$DATADIR/pkgconfig
    pkg-config --validate drapen-client || fail "drapen-client.pc does not validate"
    [[ $(pkg-config --modversion drapen-client) == "$VERSION" ]] || fail "drapen-client.pc has the wrong version"
    # shellcheck disable=SC2206  # the flags are words
    local warn=(-std=c99 -Wall -Wextra -Wpedantic -Werror ${SANITIZE_FLAGS:-})
    # shellcheck disable=SC2046  # pkg-config's output is words
    # Under a prefix of its own, the program is told where the library is.
    "$CC" "${warn[@]}" $(pkg-config --cflags drapen-client) "$WORK/client.c" -o "$WORK/client-pc" \
        $(pkg-config --libs drapen-client) -Wl,-rpath,"$(pkg-config --variable=libdir drapen-client)"
    # The static library, linked by the C compiler: no C++ runtime is needed.
    # shellcheck disable=SC2046
    "$CC" "${warn[@]}" $(pkg-config --cflags drapen-client) "$WORK/client.c" -o "$WORK/client-pc-static" \
        $(pkg-config --static --libs drapen-client | sed 's/-ldrapen-client/-l:libdrapen-client.a/')
    if grep -q 'libdrapen-client' <<<"$(readelf -d "$WORK/client-pc-static")"; then
        fail "the static build links the shared library"
    fi
}

step_find_package() {
    write_client_source
    local target
    for target in client client_static; do
        local dir=$WORK/consumer-$target
        rm -rf "$dir"
        if ! cmake -S "$SOURCE_DIR/tests/client/consumer" -B "$dir" -G "$GENERATOR" -DCMAKE_C_COMPILER="$CC" \
                -DCMAKE_PREFIX_PATH="$WORK/prefix" -DCLIENT_SOURCE="$WORK/client.c" \
                -DDRAPEN_TARGET=$target -DCMAKE_C_FLAGS="${SANITIZE_FLAGS:-}" \
                -DCMAKE_EXE_LINKER_FLAGS="${SANITIZE_FLAGS:-}" >"$dir.log" 2>&1 ||
           ! cmake --build "$dir" >>"$dir.log" 2>&1; then
            cat "$dir.log" >&2
            fail "find_package(drapen) with drapen::$target does not build"
        fi
    done
    cp "$WORK/consumer-client/client" "$WORK/client-cmake"
    cp "$WORK/consumer-client_static/client" "$WORK/client-cmake-static"
}

step_man() {
    local page=$SOURCE_DIR/man/libdrapen-client.3 out section
    command -v groff >/dev/null || fail "groff is missing (Debian package groff-base)"
    out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [[ -z $out ]] || fail "$page renders with warnings: $out"
    if command -v lexgrog >/dev/null; then
        lexgrog "$page" >/dev/null || fail "$page has no NAME line that lexgrog can parse"
    fi
    for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ENVIRONMENT "SEE ALSO"; do
        grep -qE "^\.SH \"?$section\"?$" "$page" || fail "$page has no $section section"
    done
}

"step_$1"
