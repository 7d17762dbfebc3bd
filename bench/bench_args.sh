# bench_args.sh - sourced by the run_*_bench.sh scripts: which build to measure.
#
# qn_bench_args PROGRAM [ARGS...] sets build (the build folder: -b/--build
# DIR or a folder given alone; default build/ of this tree) and bin (a path
# to a binary given alone, else the build folder's PROGRAM, e.g.
# src/quarnmta/quarnmta).  -h/--help prints the calling script's heading.
qn_bench_args() {
    local prog=$1
    shift
    build=$root/build
    bin=
    while [ $# -gt 0 ]; do
        case $1 in
            -b|--build) build=${2:?"$1 needs a build folder"}; shift 2 ;;
            -h|--help) sed -n '2,/^set -/{/^set -/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
            *) if [ -d "$1" ]; then build=$1; else bin=$1; fi; shift ;;
        esac
    done
    build=$(realpath -m "$build")
    bin=$(realpath -m "${bin:-$build/$prog}")
}
