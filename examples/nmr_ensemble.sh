#!/bin/sh
# An NMR ensemble from a sequence: ten structures of pept (13 residues) calculated from its
# NOE and dihedral restraints, each an independent run with a seed of its own, then a summary.
# Run from this folder:   sh nmr_ensemble.sh            (or: sh nmr_ensemble.sh --in-turn)
#
#   1. tools/extended_chain.py makes the extended start of the sequence (nmr_start.pdb)
#   2. nmr_model.inp runs once per model, $model set before its first line; the models are
#      separate processes: through GNU parallel when it is installed (one per core; its
#      --sshlogin option spreads the same command over several machines), in turn otherwise
#      or with --in-turn.  Each writes nmr_model_K.pdb and nmr_model_K.log.
#   3. nmr_ensemble.inp gathers the models' files: a line per model (energy, violations, L
#      residues), the precision of the accepted ones and their accuracy, in nmr_ensemble.log.
# ZEB (../build/src/zeb) and MODELS (10) may be set in the environment.
set -e
cd "$(dirname "$0")"
ZEB=${ZEB:-../build/src/zeb}
MODELS=${MODELS:-10}
SEQUENCE="ASP CYX ALA TRP HID LEU GLY GLU LEU VAL TRP CYX THR"

/usr/bin/python3 ../tools/extended_chain.py "$SEQUENCE" nmr_start.pdb
rm -f nmr_model_*.pdb nmr_model_*.pdb_*
if [ "$1" != --in-turn ] && parallel --version 2>/dev/null | grep -q "GNU parallel"; then
  echo "models 1 to $MODELS through GNU parallel"
  seq "$MODELS" | parallel --halt now,fail=1 \
    "printf 'evaluate ( \$model = %s )\n' {} | cat - nmr_model.inp | $ZEB > nmr_model_{}.log"
else
  echo "models 1 to $MODELS in turn"
  for k in $(seq "$MODELS"); do
    printf 'evaluate ( $model = %s )\n' "$k" | cat - nmr_model.inp | $ZEB > "nmr_model_$k.log"
  done
fi
$ZEB < nmr_ensemble.inp > nmr_ensemble.log
grep -E '^( +model| +[0-9]+ |accepted|precision|accuracy)' nmr_ensemble.log
