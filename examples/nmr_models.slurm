#!/bin/sh
# The models of the NMR ensemble on a cluster with Slurm, one model per task of a job array.
# The set-up comes first, once, from examples/ (the extended start and the restraint files):
#     sh nmr_ensemble.sh --setup SEQUENCE NOE_TABLE DIHEDRAL_TABLE [KNOWN.pdb]
# then, from examples/:
#     sbatch --array=1-10 nmr_models.slurm
#     sbatch --dependency=afterok:<array job id> --wrap "../build/src/zeb < nmr_ensemble.inp > nmr_ensemble.log"
# Each task writes nmr_model_K.pdb and nmr_model_K.log, K its task number.  ZEB may name the
# program (../build/src/zeb by default).
#SBATCH --job-name=nmr_models
#SBATCH --cpus-per-task=1
#SBATCH --time=00:30:00
set -e
cd "${SLURM_SUBMIT_DIR:?submit from examples/ with sbatch}"
task=${SLURM_ARRAY_TASK_ID:?submit as a job array: sbatch --array=1-10 nmr_models.slurm}
for f in nmr_start.pdb nmr_noe.tbl nmr_dihedrals.tbl; do
  if [ ! -f "$f" ]; then
    echo "nmr_models.slurm: no $f in $(pwd): run sh nmr_ensemble.sh --setup ... first" >&2
    exit 1
  fi
done
ZEB=${ZEB:-../build/src/zeb}
printf 'evaluate ( $model = %s )\n' "$task" | cat - nmr_model.inp | "$ZEB" > "nmr_model_$task.log"
