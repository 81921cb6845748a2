#!/bin/sh
# Molecular replacement: a search model and the data of a crystal to the model placed in the
# crystal.  Run from the folder that is to receive the results (every file the road writes):
#     sh PATH/examples/mr_search.sh MODEL.pdb DATA.mtz [NPEAKS]   (or DATA.cif)
#
#   1. tools/reflections_to_zeb.py writes the reflections as a reflection file (mr_data.hkl)
#      and prints the cell, the operators and the REFLection statement (mr_data.inp) with the
#      space group's file of data/spacegroups/ (the amplitudes are needed, and the space
#      group in the setting of that file)
#   2. tools/prepare_examples.py prepares the search model for the force field (mr_model.pdb;
#      what it changes is printed) and prints the PATCh statements of its disulphides
#      (mr_patches.inp)
#   3. mr_search.inp runs the rotation search, refines its best rotations, runs a translation
#      search for each of the NPEAKS best (5), checks how each placement packs against its
#      symmetry mates, prints a line per rotation and the solution, the rotation whose packing
#      translation peak stands highest above its map's sigma, and how sure it is: "clear
#      solution" when it packs (at most 5 % of its C-alpha atoms clash) and stands out against
#      the other rotations' highest translation peaks, whether they pack or not (6 sigma or
#      more and 1 sigma or more above the next, or a correlation 1.15 times the next's:
#      mr_verdict.inp), otherwise "no clear solution (why)"; it writes the
#      placed model (mr_search.log, mr_placed.pdb), to which tools/add_cryst1.py gives the
#      crystal of the data (CRYST1) for a viewer
# Status: 0 for a clear solution, 3 when no placement stands out (mr_placed.pdb then holds the
# best guess), 1 when a step fails, 2 for a usage error.
# ZEB (the project's build/src/zeb) may be set in the environment.
set -e
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: sh mr_search.sh MODEL.pdb DATA.mtz [NPEAKS]" >&2
  exit 2
fi
NPEAKS=${3:-5}
case "$NPEAKS" in
  ''|*[!0-9]*|0) echo "mr_search.sh: NPEAKS must be a whole number above 0, not $NPEAKS" >&2; exit 2 ;;
esac
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
. "$HERE/road_common.sh"
road_setup mr_search.sh "$HERE"
road_model_data mr_search.sh "$1" "$2"

/usr/bin/python3 -B "$ROOT/tools/reflections_to_zeb.py" "$DATA" mr_data.hkl > mr_data.inp
grep '^!' mr_data.inp
if ! grep -q "NAME=FOBS " mr_data.hkl; then
  echo "mr_search.sh: $DATA gives no amplitudes (FOBS); the search needs them" >&2
  exit 1
fi
SPACEGROUP=$(sed -n 's|^!.*@\(ZEBWORKS:data/spacegroups/[0-9]*_[^ ]*\.inp\) ( ).*|\1|p' mr_data.inp | head -1)
if [ -z "$SPACEGROUP" ]; then
  echo "mr_search.sh: the space group of $DATA is not in the setting of data/spacegroups/" >&2
  exit 1
fi
/usr/bin/python3 -B "$ROOT/tools/prepare_examples.py" "$MODEL" mr_model.pdb > mr_prepare.txt
grep '^!' mr_prepare.txt || true
grep '^patch' mr_prepare.txt > mr_patches.inp || true
rm -f mr_placed.pdb
if ! printf 'evaluate ( $npeaks = %s )\nevaluate ( $spacegroup = "%s" )\n' "$NPEAKS" "$SPACEGROUP" \
    | cat - "$EXAMPLES/mr_search.inp" | "$ZEB" > mr_search.log; then
  grep -e '-ERR' -e 'error encountered' mr_search.log >&2 || true
  echo "mr_search.sh: zeb stopped (mr_search.log)" >&2
  exit 1
fi
/usr/bin/python3 -B "$ROOT/tools/add_cryst1.py" "$DATA" mr_placed.pdb
grep -e '^rotation peak' -e '^solution' -e '^clear solution' -e '^no clear solution' mr_search.log
if ! grep -q '^clear solution' mr_search.log; then
  exit 3
fi
