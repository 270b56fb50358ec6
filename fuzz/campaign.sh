# Shared by the fuzz/*/run scripts: one libFuzzer campaign of a given length and worker count, logged.
#
# campaign NAME FUZZER MAX_LEN SECONDS WORKERS SEED_DIR...
# The corpus grows in build/fuzz/NAME/corpus (never in the repository), crashes land in
# build/fuzz/NAME/crashes, the fuzzer's output in build/fuzz/NAME/campaign.log, and the
# figures (execs, coverage, corpus, CPU time) in build/fuzz/NAME/figures.
campaign() {
    name=$1 fuzzer=$2 max_len=$3 seconds=$4 workers=$5
    shift 5
    [ -x "$fuzzer" ] || { echo "fuzz/$name: $fuzzer not built (make host)"; return 1; }
    out=build/fuzz/$name
    mkdir -p "$out/corpus" "$out/crashes"
    for seeds in "$@"; do
        for f in "$seeds"/*; do
            [ -f "$f" ] || continue
            size=$(wc -c <"$f")
            # A longer seed would be cut by the fuzzer and test something else than it says.
            [ "$size" -le "$max_len" ] || { echo "fuzz/$name: seed $f is $size bytes, over $max_len"; return 1; }
        done
    done
    # One worker runs in-process; more run in libFuzzer's fork mode, sharing the corpus.
    mode=
    [ "$workers" -le 1 ] || mode=-fork=$workers
    status=0
    /usr/bin/time -f '%U %S' -o "$out/cpu" "$fuzzer" $mode -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/crashes/" "$out/corpus" "$@" >"$out/campaign.log" 2>&1 || status=$?
    figures "$name" "$out" "$status" | tee "$out/figures"
    return "$status"
}

# One line of figures from a campaign's log: the last status line's counts and coverage.
figures() {
    name=$1 out=$2 status=$3
    last=$(grep -E '^#[0-9]+' "$out/campaign.log" | tail -n 1)
    execs=$(grep -E '^stat::number_of_executed_units' "$out/campaign.log" | awk '{s += $2} END {print s + 0}')
    [ "$execs" -gt 0 ] || execs=$(printf '%s\n' "$last" | sed -E 's/^#([0-9]+).*/\1/')
    cov=$(printf '%s\n' "$last" | sed -nE 's/.* cov: ([0-9]+).*/\1/p')
    ft=$(printf '%s\n' "$last" | sed -nE 's/.* ft: ([0-9]+).*/\1/p')
    files=$(find "$out/corpus" -type f | wc -l)
    bytes=$(du -sb "$out/corpus" | cut -f1)
    cpu=$(awk '{printf "%.0f", $1 + $2}' "$out/cpu" 2>/dev/null || echo "?")
    crashes=$(find "$out/crashes" -type f | wc -l)
    echo "$name: status $status, execs $execs, cov $cov, ft $ft, corpus $files files / $bytes B, cpu ${cpu} s, crashes $crashes"
}
