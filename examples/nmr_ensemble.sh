#!/bin/sh
# An NMR ensemble from a sequence and its restraints: fifty structures, each an independent run
# with a seed of its own, then a summary that reports the ten of lowest energy as the ensemble.
# Without a sequence it calculates pept (13 residues, 202 NOE and 24 dihedral restraints of
# data/nmr/, compared with data/proteins/pept.pdb).
# Run from the folder that is to receive the set-up, the models and the summary:
#   sh PATH/examples/nmr_ensemble.sh [--in-turn] [--setup] [--first N] [--averaging r-6|sum]
#                                    [SEQUENCE NOE_TABLE DIHEDRAL_TABLE [KNOWN.pdb]]
#
#   1. the set-up: the extended start of the sequence comes first (tools/extended_chain.py
#      writes nmr_start.pdb, residues numbered from N, 1 by default: the numbers the tables
#      use); the tables are copied into that folder as nmr_noe.tbl and nmr_dihedrals.tbl.
#      tools/nmr_setup.py then evaluates every selection of the tables on the chain: a
#      restraint that selects no atom (the tables numbered otherwise than the chain, an atom
#      name the chain lacks) stops the road with status 1, naming the first few and their
#      count, and so do tables with no restraint at all; the count of ASSIgn statements goes
#      to nmr_counts.inp, which every later run compares with the restraints it sets up.
#      --averaging names how the NOE table's bounds of a group of protons (a methyl) were
#      made, and so how the models read them: r-6, the mean of the r^-6 of its atom pairs
#      (the default), or sum, their sum (HELP NOE: AVERaging R-6 or SUM); the choice goes to
#      nmr_averaging.inp.  The known structure, if any, becomes nmr_known.pdb in the chain's
#      names (HID for a sequence's HIE ... matched by residue number; with none, no accuracy
#      is printed; examples/nmr_known.inp minimises it as the models are at the end, their
#      yardstick).
#      With --setup the script stops here (then run the models elsewhere, nmr_models.slurm).
#   2. nmr_model.inp runs once per model, $model set before its first line; the models are
#      separate processes: through GNU parallel when it is installed (one per core, or as
#      PARALLEL, GNU parallel's own options, says: PARALLEL="-j 4"; its --sshlogin option
#      spreads the same command over several machines), in turn otherwise or with --in-turn.
#      Each writes nmr_model_K.pdb and nmr_model_K.log.
#   3. nmr_ensemble.inp gathers the models' files: a line per model by energy (violations, L
#      residues), the count accepted, the ensemble (the ENSEMBLE lowest-energy accepted
#      models), its precision, the models at the lowest energy (how many, how far apart),
#      whether it has converged (if not, why; where the annealing reaches no common minimum,
#      what to change), and its accuracy, in nmr_ensemble.log; the script's status is 1
#      when no model is accepted.
# From the environment: ZEB (the project's build/src/zeb), MODELS (50 models computed), ENSEMBLE
# (10 reported), PRECISION (1.0: the backbone precision in A of an ensemble that has converged,
# and of the models at the lowest energy)
# and PARALLEL (GNU parallel's options).
set -e
IN_TURN=no
SETUP_ONLY=no
FIRST=1
NOE_FIRST=
AVERAGING=R-6
while [ $# -gt 0 ]; do
  case "$1" in
    --in-turn) IN_TURN=yes; shift ;;
    --setup) SETUP_ONLY=yes; shift ;;
    --first) FIRST=$2; shift 2 ;;
    --averaging)
      case ${2:-} in
        r-6|R-6) AVERAGING=R-6 ;;
        sum|SUM) AVERAGING=SUM ;;
        *) echo "nmr_ensemble.sh: --averaging is r-6 or sum (${2:-nothing given})" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --*) echo "nmr_ensemble.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 0 ] && [ $# -ne 3 ] && [ $# -ne 4 ]; then
  echo "usage: sh nmr_ensemble.sh [--in-turn] [--setup] [--first N] [--averaging r-6|sum] [SEQUENCE NOE_TABLE DIHEDRAL_TABLE [KNOWN.pdb]]" >&2
  exit 2
fi
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
. "$HERE/road_common.sh"
road_setup nmr_ensemble.sh "$HERE"
if [ $# -eq 0 ]; then
  SEQUENCE="ASP CYX ALA TRP HID LEU GLY GLU LEU VAL TRP CYX THR"
  NOE_FIRST=$ROOT/data/nmr/pept_noe.tbl  # nmr_noe.tbl holds both tables
  NOE=$ROOT/data/nmr/pept_ensemble_noe.tbl
  DIHEDRALS=$ROOT/data/nmr/pept_cdih.tbl
  KNOWN=$ROOT/data/proteins/pept.pdb
else
  SEQUENCE=$1
  NOE=$(road_absolute "$2")
  DIHEDRALS=$(road_absolute "$3")
  KNOWN=
  if [ $# -eq 4 ]; then KNOWN=$(road_absolute "$4"); fi
fi
MODELS=${MODELS:-50}
ENSEMBLE=${ENSEMBLE:-10}
PRECISION=${PRECISION:-1.0}
for n in "$MODELS" "$ENSEMBLE"; do
  case $n in
    ''|*[!0-9]*|0*) echo "nmr_ensemble.sh: MODELS and ENSEMBLE are whole numbers from 1 ($MODELS, $ENSEMBLE)" >&2; exit 2 ;;
  esac
done
case $PRECISION in
  ''|.|*[!0-9.]*|*.*.*) echo "nmr_ensemble.sh: PRECISION is a distance in A ($PRECISION)" >&2; exit 2 ;;
esac
for f in ${NOE_FIRST:+"$NOE_FIRST"} "$NOE" "$DIHEDRALS" ${KNOWN:+"$KNOWN"}; do
  if [ ! -f "$f" ]; then echo "nmr_ensemble.sh: no file $f" >&2; exit 1; fi
done

/usr/bin/python3 -B "$ROOT/tools/extended_chain.py" "$SEQUENCE" nmr_start.pdb --first "$FIRST"
cat ${NOE_FIRST:+"$NOE_FIRST"} "$NOE" > nmr_noe.tbl
cp "$DIHEDRALS" nmr_dihedrals.tbl
printf '%s\n' "! The NOE averaging of nmr_noe.tbl, chosen at the set-up (nmr_ensemble.sh --averaging)" \
  "evaluate ( \$noe_averaging = \"$AVERAGING\" )" > nmr_averaging.inp
rm -f nmr_model_*.pdb nmr_model_*.pdb_*
# Every selection of the tables on the chain, and the known structure in the chain's names:
# tables that do not fit the chain stop the road here (status 1), each restraint that selects
# no atom counted and the first named.
if [ -n "$KNOWN" ]; then set -- --known "$KNOWN" nmr_known.pdb; else set --; rm -f nmr_known.pdb; fi
/usr/bin/python3 -B "$ROOT/tools/nmr_setup.py" --zeb "$ZEB" nmr_start.pdb nmr_noe.tbl nmr_dihedrals.tbl \
  --counts nmr_counts.inp "$@"
if [ "$SETUP_ONLY" = yes ]; then
  echo "set up: nmr_start.pdb, nmr_noe.tbl, nmr_dihedrals.tbl, nmr_averaging.inp, nmr_counts.inp${KNOWN:+, nmr_known.pdb}"
  exit 0
fi
if [ "$IN_TURN" = no ] && parallel --version 2>/dev/null | grep -q "GNU parallel"; then
  echo "models 1 to $MODELS through GNU parallel"
  # The command is given in single quotes: the shell that parallel starts takes ZEB and the
  # script's path from the environment, whatever characters they hold.
  export ZEB EXAMPLES
  seq "$MODELS" | parallel --halt now,fail=1 \
    'printf "evaluate ( \$model = %s )\n" {} | cat - "$EXAMPLES/nmr_model.inp" | "$ZEB" > nmr_model_{}.log'
else
  echo "models 1 to $MODELS in turn"
  for k in $(seq "$MODELS"); do
    printf 'evaluate ( $model = %s )\n' "$k" | cat - "$EXAMPLES/nmr_model.inp" | "$ZEB" > "nmr_model_$k.log"
  done
fi
status=0
printf 'evaluate ( $ensemble = %s )  evaluate ( $converged = %s )\n' "$ENSEMBLE" "$PRECISION" |
  cat - "$EXAMPLES/nmr_ensemble.inp" | "$ZEB" > nmr_ensemble.log || status=$?
grep -E '^( +rank| +[0-9]+ |restraints|accepted|no model accepted|ensemble|precision|lowest energy|converged|not converged|what to change|accuracy|  residue|too many)' nmr_ensemble.log
exit $status
