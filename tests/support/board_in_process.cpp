// SPDX-License-Identifier: MIT
#include "board_in_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "board/board.h"
#include "board/fuse_fs.h"
#include "board/scenario.h"
#include "board/sysfs_tree.h"
#include "clock/simclock_host.h"
#include "files.h"
#include "probe_steps.h"

namespace testing_board {
namespace {

// The steps a test may make on a board of its own process: each a system call that only
// the board answers. Sleeps and waits need the virtual clock preloaded into a program of
// their own, and the shell, signals and other processes a run.
const std::set<std::string> kInProcessSteps = {
    "open",  "fopen", "write", "pwrite", "read",    "pread",  "lseek",
    "ioctl", "funcs", "smbus", "rdwr",   "close",   "stat",   "chmod",
    "chown", "mkdir", "rmdir", "unlink", "symlink", "rename", "readlink"};

// The words of a step that name paths.
std::vector<size_t> path_words(const std::string& step) {
    if (step == "symlink") {
        return {2};
    }
    if (step == "rename") {
        return {1, 2};
    }
    if (step == "open" || step == "fopen" || step == "stat" || step == "chmod" || step == "chown" ||
        step == "mkdir" || step == "rmdir" || step == "unlink" || step == "readlink") {
        return {1};
    }
    return {};
}

// Where the board's filesystem serves each real path it covers, for one scenario.
struct BoardPaths {
    std::vector<std::pair<std::string, std::string>> prefixes;  // real path, board path

    explicit BoardPaths(const simboard::Scenario& scenario) {
        prefixes.emplace_back("/sys/class/gpio", "/class/gpio");
        prefixes.emplace_back("/sys/devices/platform/simboard", "/devices/platform/simboard");
        if (const int bus = scenario.served_i2c_bus(); bus >= 0) {
            prefixes.emplace_back("/sys/class/i2c-dev", "/class/i2c-dev");
            prefixes.emplace_back(simboard::i2c_node_path(bus),
                                  "/" + simboard::i2c_adapter_name(bus));
        }
        if (scenario.debugfs_gpio_present) {
            prefixes.emplace_back("/sys/kernel/debug/gpio", "/kernel/debug/gpio");
        }
    }
    // The board path of a real path the board covers; false for any other.
    bool board_path(const std::string& path, std::string& inside) const {
        for (const auto& [real, board] : prefixes) {
            if (path.compare(0, real.size(), real) == 0 &&
                (path.size() == real.size() || path[real.size()] == '/')) {
                inside = board + path.substr(real.size());
                return true;
            }
        }
        return false;
    }
};

// Whether every step can be made here and every path it names is the board's.
bool steps_fit(const std::vector<std::string>& words, const BoardPaths& paths) {
    for (const auto& step : test_support::probe_steps(words)) {
        if (kInProcessSteps.count(step[0]) == 0) {
            return false;
        }
        for (size_t index : path_words(step[0])) {
            std::string inside;
            if (index < step.size() && !paths.board_path(step[index], inside)) {
                return false;
            }
        }
    }
    return true;
}

// This process in a mount namespace of its own, once, so that its boards' mounts are seen
// by no one else and go with it: only root may make one without a user namespace, which
// would change who the whole test process is.
bool private_mounts() {
    static const bool made = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
            return false;
        }
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return made;
}

}  // namespace

bool probe_in_process(const std::string& steps, const RunOptions& options, RunResult& result) {
    std::vector<std::string> words;
    std::stringstream split(steps);
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    if (!options.control.empty() || !options.input.empty() || options.shell != "real") {
        return false;
    }
    std::string error;
    std::unique_ptr<simboard::Scenario> scenario =
        options.scenario.empty() ? simboard::default_scenario()
                                 : simboard::parse_scenario(options.scenario, "board.toml", error);
    // A scenario that the board refuses, or one that hides the host's GPIO, is a run's.
    if (!scenario || !scenario->sysfs_gpio_present) {
        return false;
    }
    BoardPaths paths(*scenario);
    if (!steps_fit(words, paths) || !private_mounts()) {
        return false;
    }

    static int serial = 0;
    std::string base =
        scratch_dir() + "/board" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::string mountpoint = base + ".mount";
    std::filesystem::create_directories(mountpoint);
    std::shared_ptr<simclock::BoardClock> clock;
    std::shared_ptr<simclock::VirtualClock> virtual_clock;
    std::string clock_mode = options.clock.empty() ? scenario->clock_mode : options.clock;
    if (clock_mode == "virtual") {
        std::error_code failure;
        virtual_clock = simclock::VirtualClock::create_temporary(
            static_cast<uint64_t>(scenario->read_step_ns), failure);
        if (!virtual_clock) {
            return false;
        }
        clock = virtual_clock;
    } else {
        clock = std::make_shared<simclock::RealClock>();
    }
    // As a run makes it: the log takes entries once the board is set up, and the dump's
    // changes go into a file with no name as they come.
    simboard::Board board(std::move(scenario), clock, simboard::EventLog::kFileLater);
    board.keep_waveforms(false);
    if (options.want_vcd) {
        int spool = ::open(scratch_dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spool < 0) {
            return false;
        }
        board.spool_waveforms(spool);
    }
    simboard::FuseServer server;
    if (!server.start(board, mountpoint, error)) {
        return false;
    }
    std::string log_path = base + ".jsonl";
    int log_fd = -1;
    if (options.log) {
        log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        board.start_log(log_fd);
    }

    std::vector<int> opened;
    result.status = test_support::run_probe_steps(
        words,
        [&paths, &mountpoint](const std::string& path) {
            std::string inside;
            return paths.board_path(path, inside) ? mountpoint + inside : path;
        },
        result.out, result.err, opened);
    // As the probe's end closes them: the board sees each descriptor released.
    for (int fd : opened) {
        ::close(fd);
    }

    if (options.want_vcd) {
        std::string vcd_error;
        int64_t stopped_at = -1;
        board.write_vcd(base + ".vcd", nullptr, stopped_at, vcd_error);
        result.vcd = test_support::read_file(base + ".vcd");
    }
    simboard::LogFields closing;
    if (virtual_clock) {
        closing = {{"t_ns", virtual_clock->now_ns()},
                   {"op", "clock"},
                   {"reads", virtual_clock->clock_reads()},
                   {"sleeps", virtual_clock->sleeps()}};
    }
    board.close_log(closing);
    server.stop();
    if (log_fd >= 0) {
        ::close(log_fd);
    }
    result.log = log_entries(test_support::read_file(log_path));
    return true;
}

}  // namespace testing_board
