# shellcheck shell=bash
# Stages of a long run, shared by tools/test, tools/test-sanitizers and
# tools/fuzz (sourced, not run). A stage prints a heading, sends what its
# commands say to a log file, shows a line of progress now and then while
# they run, and ends with one result line. The console sees no line wider
# than the terminal; the logs keep everything.
#
# When DRAPEN_STAGE_RESULTS names a file, each result is also appended to
# it as "status<TAB>stage<TAB>text", and each skipped test as
# "detail<TAB>stage<TAB>text", so that tools/test can sum up the stages its
# helper scripts ran.

stage_columns() {
  local c=${COLUMNS:-}
  [ -n "$c" ] || c=$(tput cols 2>/dev/null) || c=
  [ -n "$c" ] && [ "$c" -ge 40 ] 2>/dev/null || c=100
  echo "$c"
}
STAGE_COLUMNS=$(stage_columns)
STAGE_PROGRESS_SECONDS=${STAGE_PROGRESS_SECONDS:-15}

# Shows text from standard input within the terminal's width, broken at
# spaces where it can be.
stage_fit() { fold -s -w "$STAGE_COLUMNS"; }

# stage_line PREFIX TEXT: TEXT after PREFIX, wrapped at word boundaries
# with its further lines under the first.
stage_line() {
  local indent=${#1} width
  width=$((STAGE_COLUMNS - ${#1}))
  [ "$width" -ge 20 ] || width=20
  printf '%s\n' "$2" | fold -s -w "$width" | {
    local first=1 line
    while IFS= read -r line; do
      if [ -n "$first" ]; then printf '%s%s\n' "$1" "$line"; first=; else printf '%*s%s\n' "$indent" "" "$line"; fi
    done
  }
}

stage_heading() {  # stage_heading TITLE
  local line="== $1 "
  while [ ${#line} -lt "$STAGE_COLUMNS" ]; do line+="="; done
  printf '\n%s\n' "$line"
}

stage_result() {  # stage_result passed|failed|skipped STAGE TEXT
  stage_line "$2: " "$3"
  if [ -n "${DRAPEN_STAGE_RESULTS:-}" ]; then
    printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$DRAPEN_STAGE_RESULTS"
  fi
}

# stage_run LOG PROGRESS COMMAND...: runs COMMAND with its output in LOG,
# printing "  ... " and what `PROGRESS LOG` says every so often, and
# returns its status.
stage_run() {
  local log=$1 progress=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 &
  local pid=$! t=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    t=$((t + 1))
    if [ $((t % STAGE_PROGRESS_SECONDS)) -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
      printf '  ... %s (%d s)\n' "$("$progress" "$log")" "$t" | cut -c1-"$STAGE_COLUMNS"
    fi
  done
  wait "$pid"
}

# Progress of a build: the last percentage the build tool printed.
build_progress() {
  local p
  p=$(grep -o '^\[ *[0-9]*%\]' "$1" | tail -1 | tr -d '[] ' || true)
  echo "building, ${p:-0%} done"
}

# The errors of a failed build, at most 40 lines of them.
show_build_errors() {  # show_build_errors LOG
  local errors
  errors=$(grep -E -A4 ': (fatal )?error|CMake Error|undefined reference|Error [0-9]+' "$1" | head -40 || true)
  [ -n "$errors" ] || errors=$(tail -30 "$1")
  printf '%s\n' "$errors" | stage_fit
  echo "(whole output: $1)"
}

# Progress of a ctest run: tests finished so far, how many failed, and
# which are still running.
ctest_progress() {
  awk '
    /^ *Start +[0-9]+: / { n = $2; sub(/:$/, "", n); name = $0; sub(/^ *Start +[0-9]+: /, "", name); running[n] = name }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ {
      split($1, count, "/"); done = count[1]; total = count[2]
      n = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#/, "", n); sub(/:.*/, "", n); delete running[n]
      if ($0 ~ /\*\*\*(Failed|Timeout|Exception)/) failed++
    }
    END {
      list = ""
      for (n in running) list = list (list == "" ? "" : ", ") running[n]
      printf "%d of %s tests done, %d failed%s", done, (total == "" ? "?" : total), failed, (list == "" ? "" : "; running " list)
    }' "$1"
}

# Reads ctest's JUnit report and prints a line for each test that did not
# pass: a skipped test with its reason, a failed one with its last 40 lines
# of output. The reason of a skip is the line after the test framework's
# "Skipped", or the text after "SKIPPED: ".
ctest_outcomes() {  # ctest_outcomes REPORT.xml
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
      reason = ""; after_skipped = 0; n = 0
    }
    /<system-out>/ { inside = 1; sub(/.*<system-out>/, "") }
    inside {
      line = $0
      ends = sub(/<\/system-out>.*/, "", line)
      line = unescape(line)
      if (status == "notrun" && reason == "") {
        if (after_skipped && line != "") reason = line
        else if (line ~ /SKIPPED: /) { reason = line; sub(/.*SKIPPED: /, "", reason) }
        after_skipped = (line ~ /: Skipped$/)
      }
      if (status == "fail") out[n++] = line
      if (ends) inside = 0
    }
    /<\/testcase>/ {
      name = unescape(name)
      if (status == "notrun") printf "  skipped %s: %s\n", name, (reason == "" ? "no reason given" : reason)
      if (status != "fail") next
      printf "  FAILED %s, its last lines of output:\n", name
      for (i = (n > 40 ? n - 40 : 0); i < n; i++) print "    " out[i]
    }
  ' "$1"
}

# stage_ctest STAGE TREE: runs every test of the build tree TREE, its
# output in TREE/logs/tests.log, and reports the stage's result: the
# counts, each skipped test with its reason, and each failed test's last
# lines of output.
stage_ctest() {
  local stage=$1 tree=$2 status=0
  local log=$tree/logs/tests.log report=$tree/logs/tests.xml
  # On a /tmp the tests must share, what holds the socket path stops every
  # test: said once, with the fix, instead of in each failed test.
  local check=$tree/tests/kit/drapen_tmp_check held
  if [ -x "$check" ] && ! held=$("$check" 2>&1 >/dev/null); then
    stage_result failed "$stage" "not run: ${held##*drapen tests: }"
    return 1
  fi
  rm -f "$report"
  stage_run "$log" ctest_progress \
    ctest --test-dir "$tree" -j"$(nproc)" --output-on-failure --output-junit "$PWD/$report" || status=$?
  if [ ! -s "$report" ]; then
    tail -20 "$log" | stage_fit
    stage_result failed "$stage" "ctest did not run (exit status $status, log $log)"
    return 1
  fi
  local total failed skipped
  total=$(grep -c '<testcase ' "$report" || true)
  failed=$(grep -c '<testcase .*status="fail"' "$report" || true)
  skipped=$(grep -c '<testcase .*status="notrun"' "$report" || true)
  local outcomes
  outcomes=$(ctest_outcomes "$report")
  [ -z "$outcomes" ] || printf '%s\n' "$outcomes" | stage_fit
  local passed=$((total - failed - skipped)) result=passed
  [ "$failed" -eq 0 ] && [ "$status" -eq 0 ] || result=failed
  stage_result "$result" "$stage" "$passed passed, $skipped skipped, $failed failed of $total (log $log)"
  # The summary names every skipped test with its reason, under the stage.
  if [ -n "${DRAPEN_STAGE_RESULTS:-}" ]; then
    printf '%s\n' "$outcomes" | sed -n "s/^  \(skipped .*\)/detail\t$stage\t\1/p" >>"$DRAPEN_STAGE_RESULTS"
  fi
  [ "$result" = passed ]
}
