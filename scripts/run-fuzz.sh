#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer tree (clang, ASan, UBSan; see
# lib/sanitizer-tree.sh) and runs each for a bounded time; a crash, leak,
# timeout or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
source scripts/lib/sanitizer-tree.sh
# The configure step lists every package's fuzz/fuzz_*.cpp target as
# package/executable.
mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt")
cmake --build "$build" -j "$(nproc)" --target "${targets[@]##*/}"

# A few seeds so the runs start from well-formed frames and bodies.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
printf '\x70{"proto":1,"client":"c","platform":"linux","client_id":"i"}' >"$seeds/d_hello"
printf '\x13["p",80,24,"s",1,{"fit":null},null,7]' >"$seeds/resync"
printf '\x05{"panes":[{"pane_id":"p","tab_index":0,"tab_title":"","title":"","cols":1,"rows":1,"agent":{"name":"a","state":"idle"},"activity":{"tasks":[1,2]},"shareable":true}]}' >"$seeds/pane_list"
printf '\x50{"request_id":1,"method":"m","params":{"a":[1,-2,3.5e-7,"\\u00e9",true,null]}}' >"$seeds/host_call"
printf '\x00\x00\x00\x01\x76\x00\x00\x00\x05\x10\x00\x00\x00\x01\x00\x00\x00\x02\x0e{' >"$seeds/frames"
# vornd.toml with every key, a comment, quotes and bad lines; client frames
# that attach, resize (also beyond the largest screen), type and acknowledge.
printf 'yonder = false\nyonder-takeover = "ask" # c\nyonder-relay = "https://r/#x"\nspill-after = 5\nspill-after-ms = 250\nexit-after = 18446744073709551615\nexit-after-ms = +1_500\nscrollback-lines = 500\nspill-keep-lines = 5000\nspill-max-lines = 10\nvt-backlog-mib = 1\nvt-backlog-kib = 63\nshell-integration = True\r\n= 1\nno equals\n' >"$seeds/config"
printf '\x00\x00\x00\x1c\x06{"pane_id":"work","from":3}\x00\x00\x00\x40\x12{"pane_id":"work","cols":65535,"rows":65535,"size_mode":"host"}\x00\x00\x00\x09\x11\x00\x00\x00\x00ls\x0d\x0a\x00\x00\x00\x36\x15{"pane_id":"00112233aabbccdd","received":9,"epoch":0}' >"$seeds/client_messages"
# Terminal output: columns, lines and history bytes, then text with styles,
# a link, wide and combining characters, regions and the alternate screen,
# with a resize (FF FF c l) in the middle.
printf '\x4f\x17\x10\x1b[31;1mred\x1b[0m \x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\ \xe4\xb8\xad e\xcc\x81\tx\r\n\x1b[2;5r\x1b[?6h\x1b[3Aup\x1b[?1049hALT\x1b[?1049l\xff\xff\x27\x09%s\r\n' "$(printf 'word %.0s' $(seq 30))" >"$seeds/term"

# Session engine inputs: flags, stage, then (op, 16-bit length, bytes) records;
# op 2 seals an inner message under the real peer's key.
printf '\x9f\x03\x02\x00\x10\x06{"pane_id":"p1"}\x02\x00\x0a\x11\x00\x00\x00\x00ls\r\n\x03\x00\x00' >"$seeds/e2e_host"
printf '\x1f\x02\x02\x00\x0d\x10\x00\x00\x00\x00output\x00\x00\x00\x06\x01\x02\x00\x00\x00\x00' >"$seeds/e2e_client"

# WebSocket frames after a limits byte: a masked text message as a client
# sends it; fragments, a ping between them and a close as a server sends them.
printf '\x00\x81\x85\x01\x02\x03\x04\x69\x67\x6f\x68\x6e\x82\x86\x01\x02\x03\x04\x00\x00\x03\x04\x01\x00' >"$seeds/ws_masked"
printf '\x00\x02\x03abc\x89\x01p\x80\x02de\x01\x7e\x00\x02hi\x88\x02\x03\xe8' >"$seeds/ws_plain"

printf 'vorn://yonder/pair?v=1&r=relay.example&c=AB%%2D1&h=ERERERERERERERERERERERERERERERERERERERERERE&k=IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI&n=B%%C3%%BCro' >"$seeds/pair_link"

# Relay replies: the first byte picks the reader (a claim, a roster).
printf '\x01{"host":{"device_id":"h","name":null,"kx_pk":"k"},"pair_id":"p","kind":"guest","account_linked":true}' >"$seeds/relay_claim"
printf '\x06{"devices":[{"device_id":"d","name":"n","role":"host","trust":"trusted","revoked":0.0,"last_seen_at":1700000000000},["e","","ios","gui","device","trusted",null]]}' >"$seeds/relay_roster"

mkdir -p "$build/fuzz-artifacts"
for path in "${targets[@]}"; do
  t=${path##*/}
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  "$build/packages/$path" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=0 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$corpus" "$seeds" 2>"$build/fuzz-artifacts/$t.log" || {
    tail -n 60 "$build/fuzz-artifacts/$t.log" >&2
    echo "fuzz: $t found a failure (see $build/fuzz-artifacts/)" >&2
    exit 1
  }
done
echo "fuzz: no findings"
