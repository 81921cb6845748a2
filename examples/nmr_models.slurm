#!/bin/sh
# The models of the NMR ensemble on a cluster with Slurm, one model per task of a job array.
# The set-up comes first, once, in the folder that is to receive the models (the extended
# start and the restraint files); ZEBWORKS names the project's folder, which sbatch passes on
# to the tasks (it runs a copy of this file, which cannot find the project beside itself):
#     export ZEBWORKS=PATH
#     sh "$ZEBWORKS/examples/nmr_ensemble.sh" --setup --first N SEQUENCE NOE_TABLE DIHEDRAL_TABLE [KNOWN.pdb]
# (N: the number the tables give the sequence's first residue; the set-up refuses tables whose
# restraints select no atom of the chain), then, from the same folder, 50 models and the
# summary, which reports the 10 of lowest energy as the ensemble and calls it converged when
# they and every model at the lowest energy lie within 1.0 A (backbone) of their means:
#     sbatch --array=1-50 "$ZEBWORKS/examples/nmr_models.slurm"
#     sbatch --dependency=afterok:<array job id> --wrap 'printf "evaluate ( \$ensemble = 10 )  evaluate ( \$converged = 1.0 )\n" |
#       cat - "$ZEBWORKS/examples/nmr_ensemble.inp" | "$ZEBWORKS/build/src/zeb" > nmr_ensemble.log'
# Each task writes nmr_model_K.pdb and nmr_model_K.log in the folder sbatch ran in, K its task
# number.  ZEB may name the program (the project's build/src/zeb by default).
#SBATCH --job-name=nmr_models
#SBATCH --cpus-per-task=1
#SBATCH --time=00:30:00
set -e
HERE=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
if [ ! -f "$HERE/road_common.sh" ]; then
  if [ -z "${ZEBWORKS:-}" ]; then
    echo "nmr_models.slurm: set ZEBWORKS to the project's folder (sbatch runs a copy of this file)" >&2
    exit 1
  elif [ ! -f "$ZEBWORKS/examples/road_common.sh" ]; then
    echo "nmr_models.slurm: ZEBWORKS=$ZEBWORKS is not the project's folder (no examples/road_common.sh)" >&2
    exit 1
  fi
  HERE=$(CDPATH= cd -- "$ZEBWORKS/examples" && pwd -P)
fi
. "$HERE/road_common.sh"
cd "${SLURM_SUBMIT_DIR:?submit with sbatch from the folder of the set-up}"
task=${SLURM_ARRAY_TASK_ID:?submit as a job array: sbatch --array=1-50 nmr_models.slurm}
road_setup nmr_models.slurm "$HERE"
for f in nmr_start.pdb nmr_noe.tbl nmr_dihedrals.tbl nmr_averaging.inp nmr_counts.inp; do
  if [ ! -f "$f" ]; then
    echo "nmr_models.slurm: no $f in $(pwd): run sh nmr_ensemble.sh --setup ... first" >&2
    exit 1
  fi
done
printf 'evaluate ( $model = %s )\n' "$task" | cat - "$EXAMPLES/nmr_model.inp" | "$ZEB" > "nmr_model_$task.log"
