#!/usr/bin/env bash
# Runs scripts/test-as-user on a made-up build whose tests are small scripts: they must run as the
# ordinary user, several at once, and a test that fails or outlives its time limit must fail the
# run with its name shown, as must an executable with no tests.
# usage: CheckTestAsUser.sh <source folder> <work folder>
set -uo pipefail
source_dir="$1"
work="$2"
user="${QSTEN2_TEST_USER:-nobody}"
if [ "$(id -u)" != 0 ]; then
  echo "only root can run tests as $user: skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/build" "$work/tmp"
chmod 755 "$work" "$work/build"
chmod 1777 "$work/tmp"
if ! runuser -u "$user" -- test -x "$work/build"; then
  echo "$work is not reachable by $user: skipped"
  exit 77
fi

# Each made-up test is this script with what it does as its argument.
cat >"$work/build/case" <<'EOF'
#!/usr/bin/env bash
# Every test runs as the ordinary user with a temporary folder of that user's own.
[ "$(id -un)" = "$EXPECTED_USER" ] || { echo "ran as $(id -un)"; exit 1; }
[ "$(stat -c %U "$TMPDIR")" = "$EXPECTED_USER" ] || { echo "TMPDIR $TMPDIR is not the user's"; exit 1; }
case "$1" in
  pass) exit 0 ;;
  fail) echo "this case fails"; exit 1 ;;
  hang) exec sleep 600 ;;
  # Two tests that meet: each ends only once the other has started, so that they pass only when
  # they run at the same time (one at a time, the first waits until its limit).
  meet-write) mkfifo "$TMPDIR/meet" 2>/dev/null; echo met >"$TMPDIR/meet" ;;
  meet-read) mkfifo "$TMPDIR/meet" 2>/dev/null; [ "$(cat "$TMPDIR/meet")" = met ] ;;
esac
EOF
chmod 755 "$work/build/case"
test_case() {  # <label> <name> <what> [timeout]
  echo "add_test([==[$2]==] [==[$work/build/case]==] [==[$3]==])"
  echo "set_tests_properties([==[$2]==] PROPERTIES LABELS [==[$1]==] TIMEOUT ${4:-60}" \
       "ENVIRONMENT [==[EXPECTED_USER=$user]==] WORKING_DIRECTORY [==[$work/build]==])"
}
{
  test_case meeting_tests Meet.Writer meet-write
  test_case meeting_tests Meet.Reader meet-read
  test_case mixed_tests Passes.One pass
  test_case mixed_tests Fails.One fail
  test_case mixed_tests Hangs.One hang 3
  test_case other_tests Passes.Two pass
} >"$work/build/CTestTestfile.cmake"

failures=0
check() {  # <what> <condition...>
  local what="$1"; shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
run() {  # <log> <test executable names...>
  local log="$1"; shift
  (cd "$source_dir" && TMPDIR="$work/tmp" QSTEN2_JOBS=4 scripts/test-as-user "$work/build" "$@") >"$log" 2>&1
  local status=$?
  echo "--- scripts/test-as-user $* ended with $status:"
  cat "$log"
  return "$status"
}

run "$work/meeting.log" meeting_tests other_tests
check "tests that pass, two of them at once, pass the run" test $? -eq 0
check "the run names what passed" grep -q "every test passed as $user: meeting_tests other_tests" "$work/meeting.log"

start=$SECONDS
run "$work/mixed.log" meeting_tests mixed_tests
status=$?
check "a failing and a hanging test fail the run" test "$status" -ne 0
failed="$(sed -n "/^FAILED as $user:/,\$p" "$work/mixed.log")"
check "the failing test is named" grep -qx "  mixed_tests:Fails.One" <<<"$failed"
check "the test stopped at its limit is named" grep -qx "  mixed_tests:Hangs.One" <<<"$failed"
check "only those are named" test "$(wc -l <<<"$failed")" -eq 3
check "the hanging test is stopped at its limit" test $((SECONDS - start)) -lt 300
check "the test of another executable is not run" bash -c "! grep -q other_tests '$work/mixed.log'"

run "$work/missing.log" other_tests unbuilt_tests
check "an executable with no tests fails the run" test $? -ne 0
check "and is named" grep -q "no tests of unbuilt_tests" "$work/missing.log"

check "the run leaves nothing in the temporary folder" test -z "$(ls -A "$work/tmp")"
[ "$failures" -eq 0 ] && rm -rf "$work"
exit "$((failures > 0))"
