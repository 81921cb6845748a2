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
#   3. xray_deposited.inp refines the model with its bulk solvent (xray_solvent.inp; the
#      log xray_deposited.log, the model xray_refined.pdb) at the X-ray weight of the lowest
#      free R among those that keep the geometry of a deposit (bonds within 0.02 A, angles
#      within 2.5 degrees r.m.s.), prints those deviations and writes the map (xray_2fofc.map)
#   4. tools/map_to_ccp4.py turns the map into CCP4 (xray_2fofc.ccp4), and tools/add_cryst1.py
#      gives the refined model the crystal of the data (CRYST1) and the chains of the model
# ZEB (the project's build/src/zeb) may be set in the environment.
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

/usr/bin/python3 -B "$ROOT/tools/prepare_examples.py" "$MODEL" xray_model.pdb > xray_prepare.txt
grep '^!' xray_prepare.txt || true
grep '^patch' xray_prepare.txt > xray_patches.inp || true
/usr/bin/python3 -B "$ROOT/tools/reflections_to_zeb.py" "$DATA" xray_data.hkl > xray_data.inp
grep '^!' xray_data.inp
/usr/bin/python3 -B "$ROOT/tools/asymmetric_box.py" xray_data.inp > xray_asymmetric.inp
printf 'evaluate ( $low_cutoff = %s )\nevaluate ( $user_wa = %s )\n' "$CUTOFF" "$USER_WA" > xray_options.inp
rm -f xray_2fofc.map xray_refined.pdb
if ! "$ZEB" < "$EXAMPLES/xray_deposited.inp" > xray_deposited.log; then
  echo "xray_deposited.sh: zeb stopped; the end of xray_deposited.log:" >&2
  tail -n 20 xray_deposited.log >&2
  exit 1
fi
/usr/bin/python3 -B "$ROOT/tools/map_to_ccp4.py" xray_2fofc.map xray_2fofc.ccp4
/usr/bin/python3 -B "$ROOT/tools/add_cryst1.py" "$DATA" xray_refined.pdb --prepared xray_model.pdb
grep '^automatic X-ray weight\|^weight\|^X-ray weight\|^bulk solvent\|^R value\|^geometry' xray_deposited.log
