// SPDX-License-Identifier: MIT
// The GPIO character device the board serves, judged by Debian's gpiod tools (libgpiod 1.6,
// uAPI v1), which were written against the kernel: chips and line info, requests with bias
// and active-low, values, edges counted exactly, and the kernel's rules between sysfs and
// the character device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_run.h"

using testing_board::chardev_probe_path;
using testing_board::count_lines;
using testing_board::on;
using testing_board::run_on_board;
using testing_board::run_program;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::scratch_dir;
using testing_board::simboard_path;
using testing_board::vcd_changes;

namespace {

#define REQUIRE_GPIOD()                                                                         \
    if (access("/usr/bin/gpiodetect", X_OK) != 0) {                                             \
        GTEST_SKIP() << "Debian's gpiod tools are not installed (tools/debian-packages brings " \
                        "them)";                                                                \
    }

// A board with names, a line sysfs holds, one a driver holds and two input models.
const std::string kBoard =
    "[[chip]]\nbase = 0\nngpio = 128\nlabel = \"simboard\"\n"
    "[[chip]]\nbase = 200\nngpio = 8\nlabel = \"expander\"\n"
    "[[line]]\nnumber = 79\nname = \"GPIO79\"\nmodel = \"level\"\nlevel = 1\n"
    "[[line]]\nnumber = 82\nname = \"GPIO82\"\nexported = true\ndirection = \"out\"\n"
    "[[line]]\nnumber = 81\nconsumer = \"led0\"\n"
    "[[line]]\nnumber = 201\nname = \"EXP1\"\n";

// A script of the test's own in the scratch directory; its path.
std::string script_file(const std::string& name, const std::string& text) {
    std::string path = scratch_dir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return path;
    }
    std::fputs(text.c_str(), file);
    std::fclose(file);
    chmod(path.c_str(), 0644);
    return path;
}

RunResult on_board(const std::string& script, const std::string& scenario = kBoard,
                   const std::string& clock = "real") {
    RunOptions options = on(scenario);
    options.clock = clock;
    options.want_vcd = true;
    options.timeout_s = 60;
    return run_on_board({"sh", "-c", script}, options);
}

TEST(GpiodTools, DetectListsEveryChipOfTheBoard) {
    REQUIRE_GPIOD();
    RunResult run = on_board("gpiodetect");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "gpiochip0 [simboard] (128 lines)\ngpiochip1 [expander] (8 lines)\n");
}

TEST(GpiodTools, InfoShowsNamesConsumersAndUsedLines) {
    REQUIRE_GPIOD();
    RunResult run =
        on_board("gpioinfo gpiochip0 | sed -n '1p;2p;81,84p'; gpioinfo gpiochip1 | sed -n '3p'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "gpiochip0 - 128 lines:\n"
              "\tline   0:      unnamed       unused   input  active-high \n"
              "\tline  79:     \"GPIO79\"       unused   input  active-high \n"
              "\tline  80:      unnamed       unused   input  active-high \n"
              "\tline  81:      unnamed       \"led0\"   input  active-high [used]\n"
              "\tline  82:     \"GPIO82\"      \"sysfs\"  output  active-high [used]\n"
              "\tline   1:       \"EXP1\"       unused   input  active-high \n");
    // Every line info is a call the board saw.
    size_t infos = 0;
    for (const auto& call : run.ops("ioctl", "/dev/gpiochip0")) {
        infos += call["request"] == "GPIO_GET_LINEINFO_IOCTL" ? 1 : 0;
    }
    EXPECT_EQ(infos, 128U);
}

// A line with nothing wired to it floats to the pull a request sets; a driven one does not.
TEST(GpiodTools, GetReadsTheBiasOfAFreeLineAndTheModelOfAWiredOne) {
    REQUIRE_GPIOD();
    RunResult run = on_board(
        "gpioget --bias=pull-up gpiochip0 5; gpioget --bias=pull-down gpiochip0 5; "
        "gpioget gpiochip0 5; gpioget --bias=pull-down gpiochip0 79; "
        "gpioget --active-low gpiochip0 79 5; gpioget gpiochip1 1");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1\n0\n0\n1\n0 1\n0\n");
    auto requests = run.ops("request", "/dev/gpiochip0");
    ASSERT_GE(requests.size(), 1U);
    EXPECT_EQ(requests[0]["line"], 5);
    EXPECT_EQ(requests[0]["consumer"], "gpioget");
    EXPECT_EQ(requests[0]["config"], "input pull-up");
    auto reads = run.ops("read", "/dev/gpiochip0");
    ASSERT_GE(reads.size(), 1U);
    EXPECT_EQ(reads[0]["line"], 5);
    EXPECT_EQ(reads[0]["level"], 1);
}

// gpioset drives the line; released, the output keeps its level, as gpiolib leaves it, and
// sysfs sees it so once the line is exported.
TEST(GpiodTools, SetDrivesALineThatKeepsItsLevelWhenReleased) {
    REQUIRE_GPIOD();
    RunResult run = on_board(
        "gpioset gpiochip0 80=1 83=1; gpioset --active-low gpiochip0 83=1; "
        "echo 80 > /sys/class/gpio/export; cat /sys/class/gpio/gpio80/direction "
        "/sys/class/gpio/gpio80/value; gpioinfo gpiochip0 | sed -n '82p'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "out\n1\n\tline  80:      unnamed      \"sysfs\"  output  active-high [used]\n");
    // gpioset gives its values with its request.
    auto requests = run.ops("request", "/dev/gpiochip0");
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0]["line"], 80);
    EXPECT_EQ(requests[0]["config"], "output 1");
    EXPECT_EQ(requests[2]["config"], "output 1 active-low");
    EXPECT_EQ(vcd_changes(run.vcd, "gpio80"),
              (std::vector<std::pair<int64_t, int>>{{vcd_changes(run.vcd, "gpio80")[0].first, 1}}));
    // Active-low: the logical 1 is a physical 0.
    auto line83 = vcd_changes(run.vcd, "gpio83");
    ASSERT_FALSE(line83.empty());
    EXPECT_EQ(line83.back().second, 0);
    EXPECT_EQ(run.ops("release", "/dev/gpiochip0").size(), 3U);
}

// The stamps of gpiomon's lines ("event:  RISING EDGE offset: 79 timestamp: [ S.NNNNNNNNN]"),
// each line checked to be the edge the waveform makes next.
std::vector<int64_t> event_stamps(const std::vector<std::string>& lines) {
    std::vector<int64_t> stamps;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find(i % 2 == 0 ? " RISING EDGE offset: 79" : "FALLING EDGE offset: 79"),
                  7U)
            << lines[i];
        size_t open = lines[i].find('[');
        size_t dot = lines[i].find('.', open);
        if (open == std::string::npos || dot == std::string::npos) {
            ADD_FAILURE() << lines[i];
            continue;
        }
        stamps.push_back(std::stoll(lines[i].substr(open + 1, dot - open - 1)) * 1'000'000'000 +
                         std::stoll(lines[i].substr(dot + 1, 9)));
    }
    return stamps;
}

const std::string kEdges =
    "[[line]]\nnumber = 79\nmodel = \"waveform\"\ninitial = 0\nchanges = ["
    "{ at_us = 300000, level = 1 }, { at_us = 350000, level = 0 }, "
    "{ at_us = 420000, level = 1 }, { at_us = 500000, level = 0 }, "
    "{ at_us = 510000, level = 1 }, { at_us = 600000, level = 0 }]\n";
const std::vector<int64_t> kSpacingNs = {50'000'000, 70'000'000, 80'000'000, 10'000'000,
                                         90'000'000};

// Every edge of a waveform, and no other, with the waveform's own spacing in its stamps.
TEST(GpiodTools, MonCountsEveryEdgeOfAWaveformExactly) {
    REQUIRE_GPIOD();
    // gpiomon waits on after the last edge until timeout stops it (status 124).
    RunResult both = on_board("timeout -s INT 1 gpiomon gpiochip0 79", kEdges);
    EXPECT_EQ(both.status, 124);
    EXPECT_EQ(both.err, "");
    ASSERT_EQ(both.lines().size(), 6U) << both.out;
    std::vector<int64_t> stamps = event_stamps(both.lines());
    ASSERT_EQ(stamps.size(), 6U);
    for (size_t i = 0; i < kSpacingNs.size(); ++i) {
        EXPECT_EQ(stamps[i + 1] - stamps[i], kSpacingNs[i]) << "between edges " << i;
    }
    RunResult falling = on_board("timeout -s INT 1 gpiomon --falling-edge gpiochip0 79", kEdges);
    EXPECT_EQ(falling.lines().size(), 3U) << falling.out;
    EXPECT_EQ(count_lines(falling.out, "RISING"), 0U);
    EXPECT_EQ(falling.ops("edge", "/dev/gpiochip0").size(), 3U);
}

// Under the virtual clock gpiomon's wait on its request takes board time on to each edge,
// and the stamps are the clock's as gpiomon reads it.
TEST(GpiodTools, MonWaitsInBoardTimeUnderTheVirtualClock) {
    REQUIRE_GPIOD();
    RunResult run = on_board("gpiomon --num-events=6 gpiochip0 79", kEdges, "virtual");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<int64_t> stamps = event_stamps(run.lines());
    ASSERT_EQ(stamps.size(), 6U) << run.out;
    for (size_t i = 0; i < kSpacingNs.size(); ++i) {
        EXPECT_EQ(stamps[i + 1] - stamps[i], kSpacingNs[i]) << "between edges " << i;
    }
    auto edges = run.ops("edge", "/dev/gpiochip0");
    ASSERT_EQ(edges.size(), 6U);
    EXPECT_EQ(edges[0]["t_ns"], 300'000'000);
    EXPECT_EQ(edges[5]["t_ns"], 600'000'000);
}

// One holder at a time, whichever interface holds the line (gpiolib's FLAG_REQUESTED).
TEST(GpiodTools, ALineHasOneHolderAcrossSysfsAndTheCharacterDevice) {
    REQUIRE_GPIOD();
    RunResult run = on_board(
        // A request held by a background gpiomon, tried by a second request and by sysfs.
        "gpiomon gpiochip0 80 & "
        "until gpioinfo gpiochip0 | grep -q 'line  80:.*gpiomon'; do sleep 0.05; done; "
        "gpioget gpiochip0 80 || echo get refused; "
        "echo 80 > /sys/class/gpio/export || echo export refused; "
        "kill -INT $!; wait; "
        // Released: sysfs takes it, and then the character device is refused.
        "echo 80 > /sys/class/gpio/export && echo exported; "
        "gpioget gpiochip0 80 || echo get refused again; "
        "gpioget gpiochip0 81 || echo driver line refused");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "get refused\nexport refused\nexported\nget refused again\ndriver line refused\n");
    EXPECT_NE(run.err.find("gpioget: error reading GPIO values: Device or resource busy"),
              std::string::npos)
        << run.err;
    auto exports = run.ops("write", "/sys/class/gpio/export");
    ASSERT_EQ(exports.size(), 2U);
    EXPECT_EQ(exports[0]["errno"], "EBUSY");
    EXPECT_FALSE(exports[1].contains("errno"));
    size_t refused = 0;
    for (const auto& request : run.ops("request", "/dev/gpiochip0")) {
        refused += request.contains("errno") && request["errno"] == "EBUSY" ? 1 : 0;
    }
    EXPECT_EQ(refused, 3U);
}

// A watch on a chip's descriptor hears of every request and release of the line, through
// the descriptor it was asked on (uAPI v2, as libgpiod 2's gpionotify asks it).
TEST(GpiodTools, ALineInfoWatchHearsOfRequestsAndReleases) {
    REQUIRE_GPIOD();
    const std::string script =
        "import fcntl, os, select, struct, subprocess\n"
        "fd = os.open('/dev/gpiochip0', os.O_RDWR)\n"
        "info = bytearray(256)\n"
        "struct.pack_into('I', info, 64, 80)\n"
        "fcntl.ioctl(fd, 0xC100B406, info)\n"  // GPIO_V2_GET_LINEINFO_WATCH_IOCTL
        "print('watching', struct.unpack_from('Q', info, 72)[0])\n"
        "try:\n"
        "    fcntl.ioctl(fd, 0xC100B406, info)\n"
        "except OSError as e:\n"
        "    print('again', e.errno)\n"
        "subprocess.run(['gpioset', 'gpiochip0', '80=1'])\n"
        "for _ in range(2):\n"
        "    if not select.select([fd], [], [], 5)[0]:\n"
        "        break\n"
        "    data = os.read(fd, 288)\n"
        "    kind = struct.unpack_from('I', data, 264)[0]\n"
        "    flags = struct.unpack_from('Q', data, 72)[0]\n"
        "    print(kind, data[32:64].rstrip(b'\\0').decode(), flags, len(data))\n";
    RunResult run = on_board("python3 -c \"" + script + "\"");
    EXPECT_EQ(run.status, 0) << run.err;
    // Free input (4); EBUSY (16) for a second watch; requested as a used output (1 | 8)
    // by gpioset, released an output still (8).
    EXPECT_EQ(run.out, "watching 4\nagain 16\n1 gpioset 9 288\n2  8 288\n");
}

// A v2 request with a debounce period, as libgpiod 2 asks for one: a bouncing contact gives
// one edge once it has held its level for the period, stamped then; without, every bounce.
TEST(GpiodTools, DebounceTakesOneEdgeFromABouncingContact) {
    const std::string script =
        "import fcntl, os, select, struct, sys\n"
        "debounce = int(sys.argv[1])\n"
        "fd = os.open('/dev/gpiochip0', os.O_RDWR)\n"
        "req = bytearray(592)\n"
        "struct.pack_into('I', req, 0, 79)\n"
        "req[256:256 + 6] = b'bounce'\n"
        "struct.pack_into('Q', req, 288, 0x4 | 0x10 | 0x20)  # input, both edges\n"
        "if debounce:\n"
        "    struct.pack_into('I', req, 296, 1)\n"
        "    struct.pack_into('IIIIQ', req, 320, 3, 0, debounce, 0, 1)  # debounce attr, mask line "
        "0\n"
        "struct.pack_into('I', req, 560, 1)\n"
        "fcntl.ioctl(fd, 0xC250B407, req)\n"
        "line = struct.unpack_from('i', req, 588)[0]\n"
        "first = None\n"
        "while select.select([line], [], [], 1)[0]:\n"
        "    data = os.read(line, 48)\n"
        "    stamp, kind, offset, seqno, line_seqno = struct.unpack_from('QIIII', data)\n"
        "    first = first if first is not None else stamp\n"
        "    print(kind, offset, seqno, line_seqno, (stamp - first) // 1000)\n";
    const std::string board =
        "[[line]]\nnumber = 79\nmodel = \"waveform\"\nchanges = ["
        "{ at_us = 300000, level = 1 }, { at_us = 300200, level = 0 }, "
        "{ at_us = 300400, level = 1 }, { at_us = 500000, level = 0 }, "
        "{ at_us = 500300, level = 1 }, { at_us = 500600, level = 0 }]\n";
    const std::string path = script_file("debounce.py", script);
    // Kind (1 rising, 2 falling), offset, sequence numbers, microseconds after the first.
    RunResult bouncing = on_board("python3 " + path + " 0", board, "virtual");
    EXPECT_EQ(bouncing.status, 0) << bouncing.err;
    EXPECT_EQ(bouncing.out,
              "1 79 1 1 0\n2 79 2 2 200\n1 79 3 3 400\n2 79 4 4 200000\n1 79 5 5 200300\n"
              "2 79 6 6 200600\n");
    RunResult debounced = on_board("python3 " + path + " 1000", board, "virtual");
    EXPECT_EQ(debounced.status, 0) << debounced.err;
    EXPECT_EQ(debounced.out, "1 79 1 1 0\n2 79 2 2 200200\n");
    auto edges = debounced.ops("edge", "/dev/gpiochip0");
    ASSERT_EQ(edges.size(), 2U);
    EXPECT_EQ(edges[0]["t_ns"], 301'400'000) << "1 ms after the last bounce";
    EXPECT_EQ(edges[1]["t_ns"], 501'600'000);
}

// A line with nothing wired to it keeps the pull its last request set, as a pin keeps its
// pull once the request lets go: a request that leaves the bias as it is reads that pull,
// and so does sysfs once it exports the line.
TEST(GpiodTools, AFreeLineKeepsThePullItsLastRequestSet) {
    REQUIRE_GPIOD();
    RunResult run = on_board(
        "gpioget --bias=pull-up gpiochip0 5; gpioget gpiochip0 5; gpioget --active-low "
        "gpiochip0 5; gpioget --bias=disable gpiochip0 5; gpioget --bias=pull-down gpiochip0 5; "
        "gpioget gpiochip0 5; gpioget --bias=pull-up gpiochip0 6; "
        "echo 6 > /sys/class/gpio/export; cat /sys/class/gpio/gpio6/value");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1\n1\n0\n1\n0\n0\n1\n1\n");
}

// The kernel check's raw uAPI client (tests/kernel/chardev_probe.cpp) on a board of the
// kernel check's chip: each expected text is what the distribution's kernel (6.12, with
// gpio-sim) printed for the same part.
const std::string kCheckChip = "[[chip]]\nbase = 512\nngpio = 100\nlabel = \"gpio-sim.0:node0\"\n";

RunResult chardev_probe(const std::string& part) {
    return on_board(chardev_probe_path() + " " + part, kCheckChip);
}

// gpiolib-cdev's refusals of a request: among them the attributes past num_attrs, which
// must be zero, and a debounce period (even of 0) on a line not asked to be an input.
TEST(GpioChardev, RefusesTheRequestsGpiolibRefuses) {
    RunResult run = chardev_probe("refusals 20");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "request no lines: EINVAL\n"
              "request 64 lines: ok\n"
              "request 65 lines: EINVAL\n"
              "request offset 100: EINVAL\n"
              "request one line twice: EBUSY\n"
              "request request padding: EINVAL\n"
              "request config padding: EINVAL\n"
              "request 11 attributes: EINVAL\n"
              "request attribute padding: EINVAL\n"
              "request an unused attribute filled: EINVAL\n"
              "request attribute id 7: ok\n"
              "request attribute id 0: ok\n"
              "request bad flags on no line: ok\n"
              "request bad flags overridden: ok\n"
              "request bad flags beyond the lines: ok\n"
              "request debounce on an output: EINVAL\n"
              "request debounce without a direction: EINVAL\n"
              "request debounce 0 on an output: EINVAL\n"
              "request event buffer of 1025: ok\n");
}

// One request taken through its configurations: a line given neither direction is left as
// it was (flags and edges), an open-drain output at 1 lets go of the pin, which reads its
// pull, and debounce on an output is refused.
TEST(GpioChardev, ReconfiguresAsTheKernelDoes) {
    RunResult run = chardev_probe("reconfig 30 31");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "request: ok\n"
              "configure outputs 1 0: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x9 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x9 attrs 0\n"
              "  get 0x3 0x1\n"
              "configure outputs 0 1: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x9 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x9 attrs 0\n"
              "  get 0x3 0x2\n"
              "configure output active-low 1, input pull-up: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0xb attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x105 attrs 0\n"
              "  get 0x3 0x3\n"
              "configure inputs pull-down: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x205 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x205 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure inputs both edges, debounce 100: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x35 attrs 1 [3 100]\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x35 attrs 1 [3 100]\n"
              "  get 0x3 0x0\n"
              "configure inputs rising, realtime: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure no direction: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure no direction active-low: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure input output: EINVAL\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure output rising: EINVAL\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x815 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure output open-drain 1: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x49 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x49 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure output debounce: EINVAL\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x49 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x49 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure inputs: ok\n"
              "  offset 30 name '' consumer 'kc-probe' flags 0x5 attrs 0\n"
              "  offset 31 name '' consumer 'kc-probe' flags 0x5 attrs 0\n"
              "  get 0x3 0x0\n"
              "configure with padding: EINVAL\n");
}

// A watched line's changes: a request, a reconfiguration and a release are announced, as
// is an unexport (gpiolib's free), but neither an export nor a direction set through sysfs.
TEST(GpioChardev, AWatchHearsWhatTheKernelAnnounces) {
    RunResult run = chardev_probe("watch 33");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "watch: ok offset 33 name '' consumer '' flags 0x4 attrs 0\n"
        "watch again: EBUSY\n"
        "v1 watch beside a v2 watch: EPERM\n"
        "watch of offset 100: EINVAL\n"
        "nothing yet: ETIME\n"
        "request: ok\n"
        "requested: 288 bytes, type 1, offset 33 name '' consumer 'kc-watched' flags 0x5 attrs 0\n"
        "requested: ETIME\n"
        "configure: ok\n"
        "configured: 288 bytes, type 3, offset 33 name '' consumer 'kc-watched' flags 0xb attrs 0\n"
        "configured: ETIME\n"
        "set 0x1=0x0 ok\n"
        "value set: ETIME\n"
        "let go: 288 bytes, type 2, offset 33 name '' consumer '' flags 0x8 attrs 0\n"
        "let go: ETIME\n"
        "export: ok\n"
        "exported: ETIME\n"
        "direction in: ok\n"
        "direction: ETIME\n"
        "unexport: ok\n"
        "unexported: 288 bytes, type 2, offset 33 name '' consumer '' flags 0x4 attrs 0\n"
        "unexported: ETIME\n"
        "unwatch: ok\n"
        "unwatch again: EBUSY\n"
        "unwatch of offset 100: EINVAL\n"
        "unwatched: ETIME\n"
        "v1 watch: ok offset 33 name '' consumer '' flags 0x0\n"
        "v2 watch beside a v1 watch: EPERM\n"
        "v1 requested: 104 bytes, type 1, offset 33 name '' consumer 'kc-v1' flags 0xb\n"
        "v1 let go: 104 bytes, type 2, offset 33 name '' consumer '' flags 0x2\n");
}

// v1 handles and events: the flags each takes, an open-drain output at 1 that lets go of
// its pin (which reads its pull), GPIOHANDLE_SET_CONFIG_IOCTL refusing a configuration of
// neither direction and leaving its padding unread, and what an event request takes.
TEST(GpioChardev, V1HandlesAndEventsAsTheKernelAnswersThem) {
    RunResult run = chardev_probe("v1 36");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "handle none: ok; offset 36 name '' consumer 'kc-v1' flags 0x1; get ok 0 0\n"
        "  set 0 1: EPERM; get 0 0\n"
        "handle input: ok; offset 36 name '' consumer 'kc-v1' flags 0x1; get ok 0 0\n"
        "  set 0 1: EPERM; get 0 0\n"
        "handle output: ok; offset 36 name '' consumer 'kc-v1' flags 0x3; get ok 1 1\n"
        "  set 0 1: ok; get 0 1\n"
        "handle input output: EINVAL\n"
        "handle output active-low: ok; offset 36 name '' consumer 'kc-v1' flags 0x7; get ok 1 1\n"
        "  set 0 1: ok; get 0 1\n"
        "handle input open-drain: EINVAL\n"
        "handle output open-drain: ok; offset 36 name '' consumer 'kc-v1' flags 0xb; get ok 0 0\n"
        "handle output open-source: ok; offset 36 name '' consumer 'kc-v1' flags 0x13; get ok 1 1\n"
        "handle output open-drain open-source: EINVAL\n"
        "handle pull-up: EINVAL\n"
        "handle input pull-up: ok; offset 36 name '' consumer 'kc-v1' flags 0x21; get ok 1 1\n"
        "  set 0 1: EPERM; get 1 1\n"
        "handle input pull-down: ok; offset 36 name '' consumer 'kc-v1' flags 0x41; get ok 0 0\n"
        "  set 0 1: EPERM; get 0 0\n"
        "handle input bias-disable: ok; offset 36 name '' consumer 'kc-v1' flags 0x81; get ok 0 0\n"
        "  set 0 1: EPERM; get 0 0\n"
        "handle input pull-up pull-down: EINVAL\n"
        "handle unknown bit 8: EINVAL\n"
        "handle of 0 lines: EINVAL\n"
        "handle of 64 lines: ok\n"
        "handle of 65 lines: EINVAL\n"
        "handle for set config: ok\n"
        "set config output 1: ok; offset 36 name '' consumer '?' flags 0x3; get ok 1; set ok\n"
        "set config output active-low 1: ok; offset 36 name '' consumer '?' flags 0x7; get ok 1; "
        "set ok\n"
        "set config input pull-up: ok; offset 36 name '' consumer '?' flags 0x21; get ok 1; set "
        "EPERM\n"
        "set config input output: EINVAL; offset 36 name '' consumer '?' flags 0x21; get ok 1; set "
        "EPERM\n"
        "set config none: EINVAL; offset 36 name '' consumer '?' flags 0x21; get ok 1; set EPERM\n"
        "set config input open-source: EINVAL; offset 36 name '' consumer '?' flags 0x21; get ok "
        "1; set EPERM\n"
        "set config input pull-down: ok; offset 36 name '' consumer '?' flags 0x41; get ok 0; set "
        "EPERM\n"
        "set config with padding: ok\n"
        "v2 call on a v1 handle: EINVAL\n"
        "event no edges: ok; offset 36 name '' consumer 'kc-v1-event' flags 0x1; get ok 0; set "
        "EINVAL; set config EINVAL\n"
        "event both: ok; offset 36 name '' consumer 'kc-v1-event' flags 0x1; get ok 0; set EINVAL; "
        "set config EINVAL\n"
        "event input rising: ok; offset 36 name '' consumer 'kc-v1-event' flags 0x1; get ok 0; set "
        "EINVAL; set config EINVAL\n"
        "event output: EINVAL\n"
        "event open-drain: EINVAL\n"
        "event pull-up: ok; offset 36 name '' consumer 'kc-v1-event' flags 0x21; get ok 1; set "
        "EINVAL; set config EINVAL\n"
        "event pull-up pull-down: EINVAL\n"
        "event active-low falling: ok; offset 36 name '' consumer 'kc-v1-event' flags 0x5; get ok "
        "0; set EINVAL; set config EINVAL\n"
        "event unknown edge bit: EINVAL\n"
        "event of offset 100: EINVAL\n");
}

// Only the GPIO ioctls of the board's nodes are the board's: the request compared by its low
// 32 bits (libgpiod 2 passes it sign-extended), the same call on another device left to the
// kernel, an unknown one refused as gpiolib refuses it, and the node stays what it was.
TEST(GpioChardev, TheBoardTakesTheGpioCallsOfItsNodesAlone) {
    const std::string script =
        "import errno, fcntl, os, struct\n"
        "info = bytearray(68)\n"
        "chip = os.open('/dev/gpiochip0', os.O_RDWR)\n"
        "fcntl.ioctl(chip, 0x8044B401 | 0xFFFFFFFF00000000, info)  # sign-extended, as libgpiod 2 "
        "passes it\n"
        "print(info[:32].rstrip(b'\\0').decode(), info[32:64].rstrip(b'\\0').decode(), "
        "struct.unpack_from('I', info, 64)[0])\n"
        "for path in ['/dev/full', '/dev/null']:\n"
        "    fd = os.open(path, os.O_RDWR)\n"
        "    try:\n"
        "        fcntl.ioctl(fd, 0x8044B401, info)\n"
        "    except OSError as e:\n"
        "        print(path, errno.errorcode[e.errno])\n"
        "try:\n"
        "    fcntl.ioctl(chip, 0xB4FF, 0)\n"
        "except OSError as e:\n"
        "    print('unknown', errno.errorcode[e.errno])\n"
        "print(os.isatty(chip), fcntl.fcntl(chip, fcntl.F_GETFD))\n";
    const std::string path = script_file("filter.py", script);
    RunResult run = on_board("python3 " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "gpiochip0 simboard 128\n/dev/full ENOTTY\n/dev/null ENOTTY\nunknown EINVAL\n"
              "False 1\n");
    auto calls = run.ops("ioctl", "/dev/gpiochip0");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0]["request"], "GPIO_GET_CHIPINFO_IOCTL");
    EXPECT_EQ(calls[1]["errno"], "EINVAL");
}

// python3-periphery's character-device GPIO, another client written against the kernel: an
// output, a pull-up, a line found by its name, and a waveform's edges with their spacing, on
// real time and under the virtual clock. The waveform repeats, so that a client that is late
// to watch (on real time, on a loaded machine) meets it again: it reads edges until it has
// seen the period's rising, falling, rising that are 50 ms and 70 ms apart, and prints them.
TEST(PeripheryChardev, DrivesReadsAndWatchesLines) {
    if (run_program({"/usr/bin/python3", "-c", "import periphery"}).status != 0) {
        GTEST_SKIP() << "python3-periphery is not installed (tools/debian-packages brings it)";
    }
    const std::string script =
        "from periphery import GPIO\n"
        "out = GPIO('/dev/gpiochip0', 80, 'out')\n"
        "out.write(True)\n"
        "print('out', out.read(), out.chip_name, out.chip_label, out.label)\n"
        "pulled = GPIO('/dev/gpiochip0', 5, 'in', bias='pull_up')\n"
        "print('pulled', pulled.read(), pulled.bias)\n"
        "watched = GPIO('/dev/gpiochip0', 'GPIO79', 'in', edge='both')\n"
        "print('named', watched.line, watched.name)\n"
        "events = []\n"
        "found = None\n"
        "while found is None and len(events) < 12 and watched.poll(5):\n"
        "    events.append(watched.read_event())\n"
        "    last = events[-3:]\n"
        "    edges = [event.edge for event in last]\n"
        "    gaps = [b.timestamp - a.timestamp for a, b in zip(last, last[1:])]\n"
        "    if edges == ['rising', 'falling', 'rising'] and gaps == [50_000_000, 70_000_000]:\n"
        "        found = last\n"
        "for event in found or events:\n"
        "    print(event.edge)\n"
        "stamps = [event.timestamp for event in found or events]\n"
        "print('spacing', [(b - a) // 1000 for a, b in zip(stamps, stamps[1:])])\n"
        "for line in (out, pulled, watched):\n"
        "    line.close()\n";
    const std::string path = script_file("periphery_chardev.py", script);
    // Rising at 300 ms, falling at 350 ms, rising at 420 ms and falling at 450 ms of every
    // 500 ms.
    const std::string board =
        "[[line]]\nnumber = 79\nname = \"GPIO79\"\nmodel = \"waveform\"\nrepeat_us = 500000\n"
        "changes = [{ at_us = 300000, level = 1 }, { at_us = 350000, level = 0 }, "
        "{ at_us = 420000, level = 1 }, { at_us = 450000, level = 0 }]\n";
    for (const char* clock : {"real", "virtual"}) {
        RunResult run = on_board("/usr/bin/python3 " + path, board, clock);
        EXPECT_EQ(run.status, 0) << clock << ": " << run.err;
        EXPECT_EQ(run.out,
                  "out True gpiochip0 simboard periphery\npulled True pull_up\nnamed 79 GPIO79\n"
                  "rising\nfalling\nrising\nspacing [50000, 70000]\n")
            << clock;
    }
}

// The same tools as a user without privileges, on a board that user runs.
TEST(GpiodTools, RunForAUserWithoutPrivileges) {
    REQUIRE_GPIOD();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change to the unprivileged user 65534";
    }
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (run_program({"sh", "-c", as_nobody + "test -x " + simboard_path()}).status != 0) {
        GTEST_SKIP() << "user 65534 cannot reach " << simboard_path();
    }
    if (run_program({"sh", "-c", as_nobody + "sh -c 'exec 3<>/dev/fuse'"}).status != 0) {
        GTEST_SKIP() << "user 65534 may not open /dev/fuse on this host";
    }
    chmod(scratch_dir().c_str(), 0711);
    const std::string scenario = script_file("nobody-chardev.toml", kBoard);
    RunResult run =
        run_program({"sh", "-c",
                     as_nobody + simboard_path() + " run --scenario " + scenario +
                         " -- sh -c 'gpiodetect; gpioset gpiochip0 80=1; gpioget gpiochip0 79; "
                         "gpioinfo gpiochip0 | sed -n 84p; gpioget gpiochip0 82 || echo refused'"},
                    "", 60);
    if (run.status == 1 &&
        run.err.rfind("simboard: cannot make a private mount namespace", 0) == 0) {
        GTEST_SKIP() << "unprivileged user namespaces are not allowed here: " << run.err;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "gpiochip0 [simboard] (128 lines)\ngpiochip1 [expander] (8 lines)\n1\n"
              "\tline  82:     \"GPIO82\"      \"sysfs\"  output  active-high [used]\nrefused\n");
}

}  // namespace
