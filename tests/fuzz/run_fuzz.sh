#!/bin/sh
# A short fuzz run of every target, two at a time, then a replay of the seed corpora.
#   tests/fuzz/run_fuzz.sh FUZZ_BIN_DIR [INPUTS_PER_TARGET] [SECONDS_PER_TARGET]
# FUZZ_BIN_DIR holds the fuzz_TARGET executables (build-fuzz/tests/fuzz).  A
# run works on a copy of tests/fuzz/corpus/TARGET.  A crash, sanitizer report,
# leak or an input that runs past the time limit fails the run: its log and
# the reproducer (path and base64) are printed.  Reproduce with
#   FUZZ_BIN_DIR/fuzz_TARGET FILE          (ZEB_FUZZ_LOG=1 shows the zeb log)
set -e
BIN=$(cd "$1" && pwd)
# A count of inputs, not a time, and no address randomisation where the
# machine allows it (compared pointers are coverage features): with the fixed
# seed a run makes the same inputs every time on one machine.  The time is
# only a guard for a slow machine.
RUNS_EACH=${2:-2000}
SECONDS_EACH=${3:-120}
FIXED=
if setarch -R true 2>/dev/null; then FIXED="setarch -R"; fi
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zebfuzz_ci_XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TARGETS="script mtf psf pdb topology parameter traj_binary traj_text expression reflection"
# Per-input time limit (seconds); the loop and output caps end scripts long before.
LIMIT=10
# A fixed seed (ZEB_FUZZ_SEED picks another for a longer local search).
SEED=${ZEB_FUZZ_SEED:-1}
# -entropic=0: the entropic schedule updates a frequency per feature of every
# input, which with the tens of thousands of features of a script run costs
# as much as the run itself.

fuzz_one() {
  t=$1
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/artifacts"
  cp "$HERE/corpus/$t/"* "$WORK/$t/corpus/" 2>/dev/null || true
  if $FIXED "$BIN/fuzz_$t" -runs="$RUNS_EACH" -max_total_time="$SECONDS_EACH" -seed="$SEED" -entropic=0 -timeout=$LIMIT -rss_limit_mb=2048 -max_len=16384 \
      -dict="$HERE/zeb.dict" -print_final_stats=1 -artifact_prefix="$WORK/$t/artifacts/" \
      "$WORK/$t/corpus" >"$WORK/$t/log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$WORK/$t/log" | awk '{print $2}') inputs, no finding"
  else
    echo "fuzz_$t: FINDING"
    tail -n 80 "$WORK/$t/log"
    for f in "$WORK/$t/artifacts/"*; do
      [ -f "$f" ] || continue
      echo "reproducer $(basename "$f") (base64):"
      base64 "$f"
    done
    return 1
  fi
}

status=0
set -- $TARGETS
while [ $# -gt 0 ]; do
  a=$1; shift
  b=${1:-}; [ $# -gt 0 ] && shift
  fuzz_one "$a" >"$WORK/$a.out" 2>&1 & pa=$!
  pb=
  if [ -n "$b" ]; then fuzz_one "$b" >"$WORK/$b.out" 2>&1 & pb=$!; fi
  wait $pa || status=1
  cat "$WORK/$a.out"
  if [ -n "$pb" ]; then
    wait $pb || status=1
    cat "$WORK/$b.out"
  fi
done

# Every committed seed once more, as CI's record that none of them fails.
for t in $TARGETS; do
  if ! "$BIN/fuzz_$t" -runs=0 -timeout=$LIMIT -rss_limit_mb=2048 -artifact_prefix="$WORK/$t/artifacts/" \
      "$HERE/corpus/$t" >"$WORK/$t.replay" 2>&1; then
    echo "replay of corpus/$t: FINDING"
    tail -n 80 "$WORK/$t.replay"
    status=1
  else
    echo "replay of corpus/$t: $(ls "$HERE/corpus/$t" | wc -l) seeds, no finding"
  fi
done
exit $status
