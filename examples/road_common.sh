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
