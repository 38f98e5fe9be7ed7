#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of a build, installed into a scratch root: their contents, the installed
# gpio_demo on the installed simulated board, and a program outside the tree built against
# the installed headers and library.
#   package_test.sh BUILD_DIR SOURCE_DIR BOARD_HOST_CHECK
# Exits 77 (skipped), with the reason, before the board's part where the host allows no board.
set -euo pipefail
build_dir=$1
source_dir=$2
host_check=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
architecture=$(dpkg --print-architecture)
product=$(echo "$scratch"/packages/gpio-demo_*_"$architecture".deb)
board=$(echo "$scratch"/packages/gpio-demo-simboard_*_"$architecture".deb)
[ -f "$product" ] && [ -f "$board" ] || fail "expected gpio-demo and gpio-demo-simboard for $architecture"
# The programs' debug symbols are kept apart, in a -dbgsym package beside each.
debug_packages=("$scratch"/packages/gpio-demo-dbgsym_*_"$architecture".ddeb
  "$scratch"/packages/gpio-demo-simboard-dbgsym_*_"$architecture".ddeb)
for package in "${debug_packages[@]}"; do
  [ -f "$package" ] || fail "expected $(basename "$package")"
done

# The product package holds the product and nothing of the board.
dpkg-deb -c "$product" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$scratch/files"
for file in /usr/bin/gpio_demo /usr/bin/dht12_read /usr/bin/pcf8591_demo \
  /usr/share/man/man1/gpio_demo.1.gz /usr/share/man/man1/dht12_read.1.gz \
  /usr/share/man/man1/pcf8591_demo.1.gz /usr/share/doc/gpio-demo/copyright \
  /usr/share/doc/gpio-demo/changelog.gz /usr/include/gpio_demo/gpio_common.h \
  /usr/include/gpio_demo/kavrel_sensor_cases.h /usr/include/gpio_demo/dht12.h \
  /usr/include/gpio_demo/iic_common.h /usr/lib/libgpio_demo_modules.a \
  /usr/lib/cmake/gpio_demo/gpio_demoConfig.cmake; do
  grep -qx "$file" "$scratch/files" || fail "gpio-demo lacks $file"
done
! grep -E 'simboard|simclock' "$scratch/files" || fail "gpio-demo holds the board's files"

# The board's package holds its programs, their manual pages, the scenario format and the
# example scenarios.
dpkg-deb -c "$board" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$scratch/board-files"
for file in /usr/bin/simboard /usr/bin/simclock /usr/share/man/man1/simboard.1.gz \
  /usr/share/man/man1/simclock.1.gz /usr/share/doc/gpio-demo-simboard/scenario.md \
  /usr/share/doc/gpio-demo-simboard/copyright /usr/share/doc/gpio-demo-simboard/changelog.gz; do
  grep -qx "$file" "$scratch/board-files" || fail "gpio-demo-simboard lacks $file"
done
for scenario in "$source_dir"/examples/scenarios/*.toml; do
  grep -qx "/usr/share/doc/gpio-demo-simboard/examples/$(basename "$scenario")" \
    "$scratch/board-files" || fail "gpio-demo-simboard lacks the example $(basename "$scenario")"
done

# Debian's own judge of packages finds no error and no warning.
"$source_dir/tests/package/lintian-clean" "$product" "$board" "${debug_packages[@]}" ||
  fail "lintian finds fault with the packages"

root=$scratch/root
dpkg-deb -x "$product" "$root"
dpkg-deb -x "$board" "$root"

# Every installed program has a man page, and each renders without a complaint.
for program in "$root"/usr/bin/*; do
  page=$root/usr/share/man/man1/$(basename "$program").1.gz
  [ -f "$page" ] || fail "$(basename "$program") has no man page"
  warnings=$(zcat "$page" | groff -man -Tutf8 -wall 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page of $(basename "$program"): $warnings"
done

# Every device name of the dispatch table has its entry (a tagged paragraph) in the man page.
python3 - "$source_dir/src/gpio_demo.cpp" "$root/usr/share/man/man1/gpio_demo.1.gz" <<'PY' ||
import gzip, re, sys
names = re.findall(r'Device\{"([a-z]+)"', open(sys.argv[1]).read())
page = gzip.open(sys.argv[2], "rt").read().split("\n")
entries = set()
for tag, line in zip(page, page[1:]):
    if tag == ".TP":
        entries.update(re.findall(r'[a-z]+', re.sub(r'"[^"]*"', " ", re.sub(r'^\.BR? ', "", line))))
assert len(names) == 29, names
missing = [name for name in names if name not in entries]
assert not missing, missing
PY
  fail "man page lacks device names"

# A program outside the tree, against the installed CMake package.
cmake -S "$source_dir/tests/package/consumer" -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/consumer.log" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "cannot build against the installed modules"; }

# The rest runs on the installed board, where the host allows one.
"$host_check" || exit

# The installed program on the installed board: the relay's whole run under the virtual clock.
"$root/usr/bin/simboard" run --clock virtual --log "$scratch/relay.jsonl" -- \
  "$root/usr/bin/gpio_demo" -s relay >"$scratch/relay.out" || fail "gpio_demo -s relay failed"
{
  echo "optarg is relay, kavrel_case: relay "
  echo "test the device begins in 3 seconds."
  for _ in 1 2 3 4 5 6 7 8 9 10; do echo "the device relay is active."; done
} >"$scratch/relay.expected"
diff -u "$scratch/relay.expected" "$scratch/relay.out" || fail "gpio_demo -s relay printed otherwise"
python3 - "$scratch/relay.jsonl" <<'PY' || fail "gpio_demo -s relay drove line 79 otherwise"
import json, sys
log = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
values = [e["bytes"] for e in log if e["op"] == "write" and e["path"] == "/sys/class/gpio/gpio79/value"]
sleeps = [e["ns"] for e in log if e["op"] == "sleep"]
assert values == ["1\n", "0\n"] * 10, values
assert sleeps == [3_000_000_000] + [1_000_000_000] * 20, sleeps
PY

printf '[[line]]\nnumber = 79\nmodel = "level"\nlevel = 1\n' >"$scratch/level.toml"
out=$("$root/usr/bin/simboard" run --scenario "$scratch/level.toml" -- "$scratch/consumer/line_level" 79)
[ "$out" = "line 79 is at 1" ] || fail "line_level printed: $out"
echo "package_test: $(basename "$product") and $(basename "$board") passed"
