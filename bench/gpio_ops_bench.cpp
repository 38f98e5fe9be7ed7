// SPDX-License-Identifier: MIT
// The GPIO operations beside their floors, on whatever /sys/class/gpio the process sees:
// the simulated board's (run under `simboard run --clock real`), a real kernel's, or, with
// --gpio_tmpfs, plain files on a tmpfs in a mount namespace of the benchmark's own. With
// --fuse_floor, the bare reads also go to a minimal FUSE server's one file: the floor of a
// request to any FUSE board, timed in the same run as the board's.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "dht12.h"
#include "fuse_floor.h"
#include "gpio_common.h"

namespace {

// The lines: read as gpio_demo's first signal line, written as its second, and two more
// for set-up with and without an export.
constexpr int kReadLine = 79;
constexpr int kExportedLine = 80;
constexpr int kUnexportedLine = 81;
constexpr int kWriteLine = 82;

const std::string kReadPath = bench::value_path(kReadLine);
const std::string kWritePath = bench::value_path(kWriteLine);
const std::string kWriteCommand = "echo 1 > " + kWritePath;
std::string fuse_floor_path;  // the minimal FUSE server's file, when it serves

std::string line_file(int line, const char* name) {
    return "/sys/class/gpio/gpio" + std::to_string(line) + "/" + name;
}

bool line_exported(int line) {
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
    return access(dir.c_str(), F_OK) == 0;
}

void BM_read_value(benchmark::State& state) {
    bench::time_each(state, [] { benchmark::DoNotOptimize(read_value(kReadLine)); });
}

void BM_read_floor_open_read_close(benchmark::State& state) {
    bench::time_each(state, [] { benchmark::DoNotOptimize(bench::bare_read(kReadPath.c_str())); });
}

// One read request a call: the value file's text from the start, on a descriptor kept open.
void pread_kept_open(benchmark::State& state, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the value file");
        return;
    }
    char text[32];
    bench::time_each(state, [&] { benchmark::DoNotOptimize(pread(fd, text, sizeof text, 0)); });
    close(fd);
}

void BM_read_floor_pread_kept_open(benchmark::State& state) {
    pread_kept_open(state, kReadPath);
}

void BM_fuse_floor_open_read_close(benchmark::State& state) {
    bench::time_each(state,
                     [] { benchmark::DoNotOptimize(bench::bare_read(fuse_floor_path.c_str())); });
}

void BM_fuse_floor_pread_kept_open(benchmark::State& state) {
    pread_kept_open(state, fuse_floor_path);
}

void BM_set_value(benchmark::State& state) {
    bench::time_each(state, [] { benchmark::DoNotOptimize(set_value(kWriteLine, 1)); });
}

void BM_set_floor_spawn_wait(benchmark::State& state) {
    bench::time_each(state,
                     [] { benchmark::DoNotOptimize(bench::spawn_shell(kWriteCommand.c_str())); });
}

void BM_set_floor_direct_write(benchmark::State& state) {
    bench::time_each(
        state, [] { benchmark::DoNotOptimize(bench::bare_write(kWritePath.c_str(), "1\n")); });
}

// What gpio_init does on an exported line, in bare calls: the existence test, two writes.
void bare_init_exported(int line) {
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
    benchmark::DoNotOptimize(access(dir.c_str(), F_OK));
    bench::bare_write(line_file(line, "direction").c_str(), "in");
    bench::bare_write(line_file(line, "edge").c_str(), "none");
}

void BM_gpio_init_exported(benchmark::State& state) {
    bench::time_each(state, [] { benchmark::DoNotOptimize(gpio_init(kExportedLine, IN, NONE)); });
}

void BM_gpio_init_exported_floor(benchmark::State& state) {
    bench::time_each(state, [] { bare_init_exported(kExportedLine); });
}

// Only a kernel (or the board) makes a line's directory go with an unexport.
bool can_unexport(benchmark::State& state) {
    gpio_init(kUnexportedLine, IN, NONE);
    gpio_release(kUnexportedLine);
    if (line_exported(kUnexportedLine)) {
        state.SkipWithError("unexport leaves the line's directory here");
        return false;
    }
    // Each timed call starts from an exported line, which the untimed step unexports.
    gpio_init(kUnexportedLine, IN, NONE);
    return true;
}

void BM_gpio_init_not_exported(benchmark::State& state) {
    if (!can_unexport(state)) {
        return;
    }
    bench::time_each(
        state, [] { gpio_release(kUnexportedLine); },
        [] { benchmark::DoNotOptimize(gpio_init(kUnexportedLine, IN, NONE)); });
}

void BM_gpio_init_not_exported_floor(benchmark::State& state) {
    if (!can_unexport(state)) {
        return;
    }
    const std::string unexport =
        "echo " + std::to_string(kUnexportedLine) + " > /sys/class/gpio/unexport";
    const std::string export_command =
        "echo " + std::to_string(kUnexportedLine) + " > /sys/class/gpio/export";
    bench::time_each(
        state, [&] { bench::spawn_shell(unexport.c_str()); },
        [&] {
            bench::spawn_shell(export_command.c_str());
            bare_init_exported(kUnexportedLine);
        });
}

// One poll of the DHT12 reader's loops: a read, then the 5 microsecond wait.
void BM_dht12_poll_period(benchmark::State& state) {
    bench::time_each(state, [] {
        benchmark::DoNotOptimize(read_value(kReadLine));
        delayMicroseconds(5);
    });
    state.counters["requested_ns"] = 5000;
}

void BM_dht12_poll_floor(benchmark::State& state) {
    bench::time_each(state, [] {
        benchmark::DoNotOptimize(bench::bare_read(kReadPath.c_str()));
        delayMicroseconds(5);
    });
}

// A request of one input line held through /dev/gpiochip0 (where the board serves it), and
// one get-values call on it a time: the character device's poll, beside read_value's.
constexpr int kRequestLine = 83;
int chardev_request = -1;

int request_line() {
    const int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        return -1;
    }
    gpio_v2_line_request request{};
    request.offsets[0] = kRequestLine;
    request.num_lines = 1;
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    std::snprintf(request.consumer, sizeof request.consumer, "gpio_ops_bench");
    const int rc = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    close(chip);
    return rc < 0 ? -1 : request.fd;
}

void BM_chardev_get_values(benchmark::State& state) {
    bench::time_each(state, [] {
        gpio_v2_line_values values{};
        values.mask = 1;
        benchmark::DoNotOptimize(ioctl(chardev_request, GPIO_V2_LINE_GET_VALUES_IOCTL, &values));
    });
}

// Every benchmark times its calls itself, one by one.
void register_all() {
    const auto add = [](const char* name, void (*function)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, function)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    };
    add("read_value", BM_read_value);
    add("read_floor_open_read_close", BM_read_floor_open_read_close);
    add("read_floor_pread_kept_open", BM_read_floor_pread_kept_open);
    add("set_value", BM_set_value);
    add("set_floor_spawn_wait", BM_set_floor_spawn_wait);
    add("set_floor_direct_write", BM_set_floor_direct_write);
    add("gpio_init_exported", BM_gpio_init_exported);
    add("gpio_init_exported_floor", BM_gpio_init_exported_floor);
    add("gpio_init_not_exported", BM_gpio_init_not_exported);
    add("gpio_init_not_exported_floor", BM_gpio_init_not_exported_floor);
    add("dht12_poll_period", BM_dht12_poll_period);
    add("dht12_poll_floor", BM_dht12_poll_floor);
    if (chardev_request >= 0) {
        add("chardev_get_values", BM_chardev_get_values);
    }
    if (!fuse_floor_path.empty()) {
        add("fuse_floor_open_read_close", BM_fuse_floor_open_read_close);
        add("fuse_floor_pread_kept_open", BM_fuse_floor_pread_kept_open);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool tmpfs = bench::take_flag(argc, argv, "--gpio_tmpfs");
    if (tmpfs && !bench::enter_tmpfs_gpio()) {
        return 1;
    }
    if (bench::take_flag(argc, argv, "--fuse_floor")) {
        fuse_floor_path = bench::start_fuse_floor();
        if (fuse_floor_path.empty()) {
            return 1;
        }
    }
    benchmark::AddCustomContext("gpio_tree", tmpfs ? "tmpfs" : "as found");
    // The lines as gpio_demo leaves them: exported, the read line an input, the written one
    // an output.
    gpio_init(kReadLine, IN, NONE);
    gpio_init(kExportedLine, IN, NONE);
    gpio_init(kWriteLine, OUT, NONE);
    if (!line_exported(kReadLine) || !line_exported(kWriteLine)) {
        std::fprintf(stderr, "bench: no GPIO lines %d and %d under /sys/class/gpio\n", kReadLine,
                     kWriteLine);
        return 1;
    }
    chardev_request = request_line();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_fuse_floor();
    return 0;
}
