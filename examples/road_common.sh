# What the roads of this folder share (xray_deposited.sh, nmr_ensemble.sh, mr_search.sh and
# nmr_models.slurm source it; it runs nothing by itself).  A road runs from the user's own
# folder, which receives every file it writes; the project's scripts, data and tools are found
# beside the road, never through the folder it runs from.
#
#   road_setup NAME EXAMPLES   EXAMPLES is the project's examples/ folder (absolute).  Sets
#       ROOT (the project), EXAMPLES and ZEB (the program: ZEB from the environment, a relative
#       path taken from the user's folder, or the project's build/src/zeb), refuses a ZEB that
#       names no program, and exports ZEBWORKS: the road's zeb scripts name the project's files
#       ZEBWORKS:data/... and ZEBWORKS:examples/..., a prefix zeb replaces by the variable's
#       value (HELP-GLObal).
#   road_absolute PATH        PATH as an absolute path, a relative one taken from the user's
#       folder (the folder the road was started in).
#   road_file NAME PATH       refuses (status 1) a PATH that is no file.
#   road_model_data NAME MODEL DATA   sets MODEL and DATA, the X-ray roads' model and data
#       files as absolute paths, and refuses either when it is no file.
#   road_jobs NAME            sets JOBS, how many zeb processes a road runs at once: ZEB_JOBS,
#       else the -j (--jobs) of PARALLEL, GNU parallel's options, which the NMR road hands to
#       it (N, N% of the processors, +N or -N beside their number, 0 for no limit), else one
#       per processor; refuses (status 2) a count it cannot read.

road_absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
  esac
}

road_file() {
  if [ ! -f "$2" ]; then
    echo "$1: no file $2" >&2
    exit 1
  fi
}

road_model_data() {
  MODEL=$(road_absolute "$2")
  DATA=$(road_absolute "$3")
  road_file "$1" "$MODEL"
  road_file "$1" "$DATA"
}

road_jobs() {
  road_name=$1
  road_cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
  road_from=ZEB_JOBS
  road_j=${ZEB_JOBS:-}
  if [ -z "$road_j" ]; then
    road_from=PARALLEL
    set -f
    # shellcheck disable=SC2086
    set -- ${PARALLEL:-}
    set +f
    while [ $# -gt 0 ]; do
      case $1 in
        -j|--jobs|-P|--max-procs) road_j=${2:-x}; [ $# -lt 2 ] || shift ;;
        --jobs=*|--max-procs=*) road_j=${1#*=} ;;
        -j?*|-P?*) road_j=${1#-?} ;;
      esac
      shift
    done
    [ -n "$road_j" ] || road_j=$road_cores
  fi
  # the number without its sign, % or leading zeros (the shell's arithmetic reads 010 as 8)
  road_n=${road_j#[+-]}
  road_n=${road_n%%%}
  case $road_from:$road_j:$road_n in
    *::|*:*:*[!0-9]*|ZEB_JOBS:[!0-9]*|ZEB_JOBS:*[!0-9]) road_n=x ;;
  esac
  case $road_n in
    x)
      echo "$road_name: $road_from gives no number of jobs (ZEB_JOBS=N runs N zeb processes at once)" >&2
      exit 2 ;;
  esac
  road_n=${road_n#"${road_n%%[!0]*}"}
  road_n=${road_n:-0}
  case $road_from:$road_j in
    ZEB_JOBS:*) JOBS=$road_n ;;
    *%) JOBS=$(( road_cores * road_n / 100 )) ;;
    *:+*) JOBS=$(( road_cores + road_n )) ;;
    *:-*) JOBS=$(( road_cores - road_n )) ;;
    *) JOBS=$road_n; [ "$JOBS" -ne 0 ] || JOBS=1000 ;;
  esac
  if [ "$road_from" = ZEB_JOBS ] && [ "$JOBS" -eq 0 ]; then
    echo "$road_name: ZEB_JOBS is a number of jobs from 1, not 0" >&2
    exit 2
  fi
  [ "$JOBS" -ge 1 ] || JOBS=1
}

road_setup() {
  EXAMPLES=$2
  ROOT=$(dirname -- "$EXAMPLES")
  ZEB=${ZEB:-$ROOT/build/src/zeb}
  case $ZEB in
    */*)
      ZEB=$(road_absolute "$ZEB")
      if [ ! -f "$ZEB" ] || [ ! -x "$ZEB" ]; then
        echo "$1: no program $ZEB (build it with tools/zeb-dev, or set ZEB to the program)" >&2
        exit 1
      fi ;;
    *)
      if ! command -v "$ZEB" >/dev/null 2>&1; then
        echo "$1: no program $ZEB on the PATH (set ZEB to the program)" >&2
        exit 1
      fi ;;
  esac
  # zeb takes file names of at most 132 characters, and the project's longest is 44 from its
  # folder: a folder whose path is longer than 80 is reached through a short link in a private
  # temporary folder (in TMPDIR, or /tmp when that is long too), removed when the road ends.
  ZEBWORKS=$ROOT
  if [ ${#ROOT} -gt 80 ]; then
    road_link=${TMPDIR:-/tmp}
    [ ${#road_link} -le 60 ] || road_link=/tmp
    road_link=$(mktemp -d "$road_link/zeb.XXXXXX")
    trap 'rm -rf "$road_link"' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    ln -s "$ROOT" "$road_link/z"
    ZEBWORKS=$road_link/z
  fi
  export ZEBWORKS
}
