#!/bin/sh
# A deposited model and its data to a refined model, R and free R, and a 2Fo-Fc map a viewer
# opens.  Run from this folder:   sh xray_deposited.sh MODEL.pdb DATA.mtz   (or DATA.cif)
#
#   1. tools/prepare_examples.py adds the hydrogens of the force field (xray_model.pdb; the
#      cell, B factors, occupancies and chains are kept, what it changes is printed) and
#      prints the PATCh statements of the disulphides (xray_patches.inp)
#   2. tools/reflections_to_zeb.py writes the reflections as a reflection file (xray_data.hkl)
#      and prints the cell, the operators and the REFLection statement (xray_data.inp)
#   3. xray_deposited.inp refines the model (xray_deposited.log, xray_refined.pdb) and writes
#      the map (xray_2fofc.map)
#   4. tools/map_to_ccp4.py turns the map into CCP4 (xray_2fofc.ccp4)
# ZEB (../build/src/zeb) may be set in the environment.
set -e
if [ $# -ne 2 ]; then
  echo "usage: sh xray_deposited.sh MODEL.pdb DATA.mtz" >&2
  exit 2
fi
MODEL=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
DATA=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
cd "$(dirname "$0")"
ZEB=${ZEB:-../build/src/zeb}

/usr/bin/python3 ../tools/prepare_examples.py "$MODEL" xray_model.pdb > xray_prepare.txt
grep '^!' xray_prepare.txt || true
grep '^patch' xray_prepare.txt > xray_patches.inp || true
/usr/bin/python3 ../tools/reflections_to_zeb.py "$DATA" xray_data.hkl > xray_data.inp
grep '^!' xray_data.inp
rm -f xray_2fofc.map xray_refined.pdb
$ZEB < xray_deposited.inp > xray_deposited.log
/usr/bin/python3 ../tools/map_to_ccp4.py xray_2fofc.map xray_2fofc.ccp4
grep '^R value' xray_deposited.log
