#!/bin/sh
# A deposited model and its data to a refined model, R and free R, and a 2Fo-Fc map a viewer
# opens.  Run from the folder that is to receive the results (every file the road writes):
#     sh PATH/examples/xray_deposited.sh MODEL.pdb DATA.mtz [LOW_CUTOFF]
# (DATA.cif for mmCIF; LOW_CUTOFF in A leaves out the reflections of lower resolution: by
# default every reflection is kept, the bulk solvent models the low-resolution ones).
# WA=weight in the environment sets the X-ray weight; by default the road chooses it.
#
#   1. tools/prepare_examples.py adds the hydrogens of the force field (xray_model.pdb; the
#      cell, B factors, occupancies and chains are kept, what it changes is printed) and
#      prints the PATCh statements of the disulphides (xray_patches.inp)
#   2. tools/reflections_to_zeb.py writes the reflections as a reflection file (xray_data.hkl)
#      and prints the cell, the operators and the REFLection statement (xray_data.inp), and
#      tools/asymmetric_box.py the box of the maps (xray_asymmetric.inp)
#   3. xray_start.inp (each zeb script includes the set-up, xray_setup.inp) fits the bulk
#      solvent (xray_solvent.inp), prints R and free R and the automatic X-ray weight, and
#      writes what every weight starts from (xray_series.inp; its log xray_start.log)
#   4. the weights: xray_weight.inp refines the positions at one weight, a zeb process of its
#      own (xray_weight_K.log, xray_weight_K.pdb and its figures, xray_weight_K.inp); the
#      processes run side by side, JOBS at a time, and tools/xray_weights.py says which the
#      series needs next and, once it has them, which weight it keeps: the lowest free R among
#      those that keep the geometry of a deposit (bonds within 0.02 A, angles within 2.5
#      degrees r.m.s.).  Each weight's line is printed as it ends, with its time; then the
#      series in its order and the weight kept (xray_choice.inp)
#   5. xray_final.inp takes the model of that weight: its solvent, B factors, R and free R, the
#      geometry and the map (xray_2fofc.map; its log xray_final.log); xray_deposited.log holds
#      the logs of every stage in turn
#   6. tools/map_to_ccp4.py turns the map into CCP4 (xray_2fofc.ccp4), and tools/add_cryst1.py
#      gives the refined model the crystal of the data (CRYST1) and the chains of the model
# Each stage's lines reach the terminal as zeb writes them, and each stage ends with its time.
# From the environment: ZEB (the project's build/src/zeb), WA, and how many weights run at
# once: ZEB_JOBS, else the -j of PARALLEL (GNU parallel's options, as the NMR road takes
# them), else one per processor; with one, the weights run in turn.
set -e
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: [WA=weight] sh xray_deposited.sh MODEL.pdb DATA.mtz [LOW_CUTOFF]" >&2
  exit 2
fi
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
. "$HERE/road_common.sh"
road_setup xray_deposited.sh "$HERE"
road_model_data xray_deposited.sh "$1" "$2"
CUTOFF=${3:-0}
case $CUTOFF in
  ''|*[!0-9.]*|*.*.*|.)
    echo "xray_deposited.sh: LOW_CUTOFF is a resolution in A, not \"$CUTOFF\"" >&2
    exit 2 ;;
esac
USER_WA=${WA:-0}
case $USER_WA in
  ''|*[!0-9.]*|*.*.*|.)
    echo "xray_deposited.sh: WA is the X-ray weight, a number (0 chooses it), not \"$USER_WA\"" >&2
    exit 2 ;;
esac

road_jobs xray_deposited.sh

road_clock() { date +%s.%N; }
road_seconds() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
ROAD_START=$(road_clock)

# zeb_stage LOG SCRIPT: zeb reads SCRIPT with its log in LOG, whose lines of note reach the
# terminal as zeb writes them (its log is flushed at every statement); a zeb that stops
# shows the end of its log and ends the road with status 1.
NOTE='^automatic X-ray weight\|^bulk solvent\|^R value\|^geometry'
zeb_stage() {
  exec 4>&1
  stage_status=$( { { s=0; "$ZEB" < "$2" || s=$?; echo $s >&3; } | tee "$1" |
                    { grep --line-buffered "$NOTE" || true; } >&4; } 3>&1 )
  exec 4>&-
  zeb_stopped "$stage_status" "$1"
}
# road_log: xray_deposited.log, the logs of the stages that ran, in turn.
road_log() {
  cat xray_start.log xray_weight_[0-9]*.log xray_final.log > xray_deposited.log 2>/dev/null || true
}
zeb_stopped() {
  if [ "$1" != 0 ]; then
    road_log
    echo "xray_deposited.sh: zeb stopped; the end of $2:" >&2
    tail -n 20 "$2" >&2
    exit 1
  fi
}

# weight_job K FACTOR: the positions refined at the automatic weight times FACTOR (or at WA=),
# in the background; its line with the time it took once it ends.  A signal ends its zeb too.
weight_job() {
  job_start=$(road_clock)
  job_zeb=
  trap 'kill $job_zeb 2>/dev/null; exit 143' TERM
  trap 'kill $job_zeb 2>/dev/null; exit 130' INT
  trap 'kill $job_zeb 2>/dev/null; exit 129' HUP
  printf 'evaluate ( $k = %s )  evaluate ( $factor = %s )\n' "$1" "$2" |
    cat - "$EXAMPLES/xray_weight.inp" | "$ZEB" > "xray_weight_$1.log" &
  job_zeb=$!
  job_status=0
  wait "$job_zeb" || job_status=$?
  # without its figures the series would ask for the same weight again, and again
  if [ "$job_status" = 0 ] && [ ! -f "xray_weight_$1.inp" ]; then
    echo "xray_deposited.sh: zeb ended without the weight's figures, xray_weight_$1.inp" >&2
    job_status=1
  fi
  if [ "$job_status" = 0 ]; then
    printf '%7s s  %s\n' "$(road_seconds "$job_start")" "$(grep '^weight WA=' "xray_weight_$1.log")"
  fi
  exit "$job_status"
}
# The weights' processes not yet waited for (K:PID), which a signal to the road ends.
JOB_PIDS=
stop_jobs() {
  for p in $JOB_PIDS; do kill "${p#*:}" 2>/dev/null || true; done
  exit "$1"
}
trap 'stop_jobs 143' TERM
trap 'stop_jobs 130' INT
trap 'stop_jobs 129' HUP

/usr/bin/python3 -B "$ROOT/tools/prepare_examples.py" "$MODEL" xray_model.pdb > xray_prepare.txt
grep '^!' xray_prepare.txt || true
grep '^patch' xray_prepare.txt > xray_patches.inp || true
/usr/bin/python3 -B "$ROOT/tools/reflections_to_zeb.py" "$DATA" xray_data.hkl > xray_data.inp
grep '^!' xray_data.inp
/usr/bin/python3 -B "$ROOT/tools/asymmetric_box.py" xray_data.inp > xray_asymmetric.inp
printf 'evaluate ( $low_cutoff = %s )\nevaluate ( $user_wa = %s )\n' "$CUTOFF" "$USER_WA" > xray_options.inp
rm -f xray_2fofc.map xray_refined.pdb xray_series.inp xray_choice.inp xray_weight_[0-9]* \
  xray_start.log xray_final.log
echo "preparation: $(road_seconds "$ROAD_START") s (hydrogens, the data and the box of the maps)"

stage_start=$(road_clock)
zeb_stage xray_start.log "$EXAMPLES/xray_start.inp"
echo "start: $(road_seconds "$stage_start") s (the set-up, its bulk solvent, R and free R, the automatic weight; xray_start.log)"

# The weights, a batch at a time: those the series may still need, as many as JOBS allows.
series_start=$(road_clock)
refined=0
while :; do
  batch=$(/usr/bin/python3 -B "$ROOT/tools/xray_weights.py" next "$JOBS")
  [ -n "$batch" ] || break
  labels=
  for w in $batch; do
    w=${w#*:}
    labels="${labels:+$labels, }${w#*:}"
  done
  if [ "$USER_WA" != 0 ]; then
    echo "the weight set by WA=$USER_WA (xray_weight_1.log)"
  elif [ "$JOBS" -gt 1 ]; then
    echo "weights x $labels of the automatic one, side by side ($JOBS at a time; xray_weight_K.log)"
  else
    echo "weight x $labels of the automatic one (one at a time; xray_weight_K.log)"
  fi
  JOB_PIDS=
  for w in $batch; do
    k=${w%%:*}
    factor=${w#*:}
    (weight_job "$k" "${factor%%:*}") &
    JOB_PIDS="$JOB_PIDS $k:$!"
  done
  for job in $JOB_PIDS; do
    job_status=0
    wait "${job#*:}" || job_status=$?
    JOB_PIDS=${JOB_PIDS#" $job"}
    refined=$((refined + 1))
    if [ "$job_status" != 0 ]; then
      for p in $JOB_PIDS; do kill "${p#*:}" 2>/dev/null || true; done
      zeb_stopped "$job_status" "xray_weight_${job%%:*}.log"
    fi
  done
done
echo "weights: $(road_seconds "$series_start") s ($refined refined)"
/usr/bin/python3 -B "$ROOT/tools/xray_weights.py" choose

stage_start=$(road_clock)
zeb_stage xray_final.log "$EXAMPLES/xray_final.inp"
road_log
/usr/bin/python3 -B "$ROOT/tools/map_to_ccp4.py" xray_2fofc.map xray_2fofc.ccp4
/usr/bin/python3 -B "$ROOT/tools/add_cryst1.py" "$DATA" xray_refined.pdb --prepared xray_model.pdb
echo "refined model: $(road_seconds "$stage_start") s (its bulk solvent, B factors, R and free R, the map; xray_final.log)"
echo "road: $(road_seconds "$ROAD_START") s in all"
