// SPDX-License-Identifier: MIT
// simboard's command line from outside (exit status, which stream, what it says), and its
// complaints when the host's /dev/fuse cannot serve a board, shown in mount namespaces of
// the test's own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "board_host.h"
#include "board_run.h"

using testing_board::board_host_problem;
using testing_board::run_program;
using testing_board::RunResult;
using testing_board::scratch_dir;
using testing_board::simboard_path;

namespace {

// Says where a case expects its text. The test maps it to run.out or run.err and takes the
// remaining one as the stream that has to be silent.
enum class Stream { kOut, kErr };

// One row of the table below, filled by position, so the order of the fields matters. needs_board
// comes last with a default, which lets the rows that fail or answer before a board is started
// leave it out.
struct CommandLine {
    // Becomes part of the GoogleTest name through the lambda at the end of the table, so it has to
    // be unique there and made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> words;  // after "simboard"
    // Exit status. A 2 also makes the test look for the usage text on standard error, on top of
    // the row's own text.
    int status;
    Stream stream;     // where the text is; the other stream stays empty
    // A plain substring, not a pattern and not the whole output. The pointer is not owned, so what
    // it points to has to live until the tests have run.
    const char* text;  // found in that stream
    bool needs_board = false;
};

class SimboardCommandLine : public testing::TestWithParam<CommandLine> {};

TEST_P(SimboardCommandLine, AnswersOnItsStreamWithItsStatus) {
    const CommandLine& line = GetParam();
    if (line.needs_board) {
        // An empty string means a board can run here; anything else is the reason it cannot, and
        // becomes the skip message.
        if (std::string problem = board_host_problem(); !problem.empty()) {
            GTEST_SKIP() << "no simulated board on this host: " << problem;
        }
    }
    // The words are passed as separate arguments with no shell in between, so an empty word, a
    // quote or a "$@" in a row reaches simboard as written.
    std::vector<std::string> argv = {simboard_path()};
    argv.insert(argv.end(), line.words.begin(), line.words.end());
    RunResult run = run_program(argv, "", 60);
    const std::string& shown = line.stream == Stream::kOut ? run.out : run.err;
    const std::string& other = line.stream == Stream::kOut ? run.err : run.out;
    EXPECT_EQ(run.status, line.status) << run.err;
    EXPECT_NE(shown.find(line.text), std::string::npos) << shown;
    // Compared whole, so even a stray warning on the wrong stream fails the row. For the rows that
    // run a command this also means that nothing was added to standard error.
    EXPECT_EQ(other, "");
    // Kept to status 2 because a well-formed command line that fails later, such as control with a
    // socket nobody serves, ends with 1 and owes no usage. The searched text stops after "simboard
    // ", so the general usage and those of run and check all match.
    if (line.status == 2) {
        EXPECT_NE(run.err.find("Usage: simboard "), std::string::npos)
            << "a usage error shows the usage: " << run.err;
    }
}

// A named object rather than a temporary, because the version row keeps only its c_str(). The
// newline at the end makes the version number match up to the end of its line.
const std::string kVersionLine = std::string("simboard ") + PROJECT_VERSION + "\n";

// Texts that run on into "\nUsage: simboard run" or "\nUsage: simboard check" show that the
// subcommand's own usage directly follows the complaint. Values sit just outside what is accepted:
// 65536 is one more than the highest port, and 999 has no octal digit. "--cpu", "-1" has to be
// refused as a CPU number, not as an unknown option. The unreachable socket row ends before the
// system's reason, so it does not depend on that wording; had "-1" been parsed as an option, the
// status would be 2, not 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimboardCommandLine,
    testing::Values(
        CommandLine{"help", {"--help"}, 0, Stream::kOut, "Usage: simboard run [OPTION...] --"},
        CommandLine{"help_short", {"-h"}, 0, Stream::kOut, "       simboard check FILE\n"},
        CommandLine{"version", {"--version"}, 0, Stream::kOut, kVersionLine.c_str()},
        CommandLine{"run_help",
                    {"run", "--help"},
                    0,
                    Stream::kOut,
                    "  --view                serve a live page of the board"},
        CommandLine{
            "run_help_lists_clock", {"run", "-h"}, 0, Stream::kOut, "  --clock=real|virtual  "},
        CommandLine{
            "check_help", {"check", "--help"}, 0, Stream::kOut, "Usage: simboard check FILE\n"},
        CommandLine{"control_help",
                    {"control", "--help"},
                    0,
                    Stream::kOut,
                    "Usage: simboard control SOCKET COMMAND...\n"},
        CommandLine{
            "nothing", {}, 2, Stream::kErr, "simboard: no command (run, check or control)\n"},
        CommandLine{
            "unknown_command", {"frob"}, 2, Stream::kErr, "simboard: unknown command 'frob'\n"},
        CommandLine{"unknown_option",
                    {"--frob"},
                    2,
                    Stream::kErr,
                    "simboard: unrecognized option '--frob'\n"},
        CommandLine{"run_unknown_option",
                    {"run", "--frob", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard run: unrecognized option '--frob'\nUsage: simboard run"},
        CommandLine{"run_value_missing",
                    {"run", "--clock"},
                    2,
                    Stream::kErr,
                    "simboard run: option '--clock' requires an argument\n"},
        CommandLine{"run_clock_unknown",
                    {"run", "--clock=fast", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --clock takes \"real\" or \"virtual\", not \"fast\"\n"},
        CommandLine{"run_shell_unknown",
                    {"run", "--shell=fast", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --shell takes \"real\" or \"served\", not \"fast\"\n"},
        CommandLine{"run_cpu_not_a_number",
                    {"run", "--cpu=first", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --cpu takes a CPU number 0-1023, not \"first\"\n"},
        CommandLine{"run_cpu_negative",
                    {"run", "--cpu", "-1", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --cpu takes a CPU number 0-1023, not \"-1\"\n"},
        CommandLine{"run_port_out_of_range",
                    {"run", "--view-port=65536", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --view-port takes a port number 0-65535\n"},
        CommandLine{"run_log_empty",
                    {"run", "--log=", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --log takes a file name, not an empty one\n"},
        CommandLine{"run_scenario_empty",
                    {"run", "--scenario=", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --scenario takes a file name, not an empty one\n"},
        CommandLine{"run_control_empty",
                    {"run", "--control", "", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --control takes a file name, not an empty one\n"},
        CommandLine{"run_vcd_empty",
                    {"run", "--vcd=", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --vcd takes a file name, not an empty one\n"},
        CommandLine{"run_control_mode_not_octal",
                    {"run", "--control-mode=999", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --control-mode takes permissions 0-777 in octal, such as 660, not "
                    "\"999\"\n"},
        // The name was forgotten: "--" ends the options, it names no file.
        CommandLine{"run_log_dashes",
                    {"run", "--log", "--", "true"},
                    2,
                    Stream::kErr,
                    "simboard: --log takes a file name, not \"--\"\n"},
        CommandLine{"run_no_command",
                    {"run", "--clock=virtual"},
                    2,
                    Stream::kErr,
                    "simboard: no command to run (put it after --)\n"},
        CommandLine{"check_view_is_runs",
                    {"check", "--view", "scenario.toml"},
                    2,
                    Stream::kErr,
                    "simboard check: unrecognized option '--view'\nUsage: simboard check"},
        CommandLine{"check_two_files",
                    {"check", "a.toml", "b.toml"},
                    2,
                    Stream::kErr,
                    "simboard: check takes one scenario file\n"},
        CommandLine{"control_no_command",
                    {"control", "/nonexistent/board.sock"},
                    2,
                    Stream::kErr,
                    "simboard: control takes a socket and a command\n"},
        // The words after the socket are the board's, even one that looks like an option.
        CommandLine{"control_words_are_the_boards",
                    {"control", "/nonexistent/board.sock", "line", "79", "level", "-1"},
                    1,
                    Stream::kErr,
                    "simboard: cannot reach the board at /nonexistent/board.sock: "},
        CommandLine{"run_clock_joined",
                    {"run", "--clock=virtual", "--", "sh", "-c", "sleep 5; echo slept"},
                    0,
                    Stream::kOut,
                    "slept\n",
                    true},
        // The command's own options stay its own, after "--" and at the first word that is
        // no option of simboard's.
        CommandLine{"run_command_options_after_dashes",
                    {"run", "--", "sh", "-c", "echo \"$@\"", "sh", "--help", "--clock=real"},
                    0,
                    Stream::kOut,
                    "--help --clock=real\n",
                    true},
        CommandLine{"run_command_options_after_command",
                    {"run", "--clock", "real", "sh", "-c", "echo \"$@\"", "sh", "-h", "--log=x"},
                    0,
                    Stream::kOut,
                    "-h --log=x\n",
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Both spellings of an option's value reach the board: under the virtual clock a sleep of
// 5 s is recorded as asked and takes no real time.
class ClockSpelling : public testing::TestWithParam<std::vector<std::string>> {};

// Runs "sleep 5" with the spelling under test and judges by the log simboard wrote, since sleep
// itself prints nothing that would tell which clock it was on.
TEST_P(ClockSpelling, PutsTheCommandOnTheVirtualClock) {
    if (std::string problem = board_host_problem(); !problem.empty()) {
        GTEST_SKIP() << "no simulated board on this host: " << problem;
    }
    // Counts within one process, so running both spellings writes clock0.jsonl and clock1.jsonl
    // and neither test reads the other's log.
    static int serial = 0;
    std::string log = scratch_dir() + "/clock" + std::to_string(serial++) + ".jsonl";
    std::vector<std::string> argv = {simboard_path(), "run"};
    // The spelling goes before the other options on purpose. In "run --clock virtual --log=... --
    // sleep 5" the word "virtual" has to be consumed as the value of --clock; left over, it would
    // be the first word that is no option, and so the start of the command.
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    argv.insert(argv.end(), {"--log=" + log, "--", "sleep", "5"});
    RunResult run = run_program(argv, "", 60);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Read only after simboard has exited. If no log was written, cat's output is empty and the
    // search below fails.
    RunResult logged = run_program({"/bin/cat", log});
    // 5 s is 5 * 1,000,000,000 = 5000000000 ns. The text spans three neighbouring keys, so it also
    // depends on their order in the record and on there being no spaces between them.
    EXPECT_NE(logged.out.find("\"op\":\"sleep\",\"fn\":\"nanosleep\",\"ns\":5000000000"),
              std::string::npos)
        << logged.out;
}

// The two rows differ only in whether the value is joined to the option with "=" or is a word of
// its own.
INSTANTIATE_TEST_SUITE_P(Spellings, ClockSpelling,
                         testing::Values(std::vector<std::string>{"--clock=virtual"},
                                         std::vector<std::string>{"--clock", "virtual"}),
                         [](const auto& param_info) {
                             // The parameter is a bare vector with no name in it, so its length
                             // gives one: one word is "joined", two are "separate". Another
                             // spelling with a length already used would need a different rule, as
                             // test names must be unique.
                             return std::string(param_info.param.size() == 1 ? "joined"
                                                                             : "separate");
                         });

// /dev/fuse as the test's own mount namespace shows it (a tmpfs over /dev), and simboard
// started there: the host's /dev is never touched. Without root the namespace comes with a
// user namespace, where no device node can be made.
struct DeviceCase {
    const char* name;
    // Pasted directly after "mount -t tmpfs simboard-test /dev", so it starts with a space and may
    // add mount options before its first "&&". It ends up inside single quotes and so cannot
    // contain one.
    const char* dev;      // shell commands that make the namespace's /dev
    bool makes_a_node;    // they make a device node: root only
    // Only simboard is started as that user; the mount and the node are still made by root.
    bool as_nobody;       // simboard runs as user 65534
    // Has to match from the first character to the last, newline included, so literal parentheses
    // are escaped.
    const char* message;  // simboard's whole standard error, a regular expression
};

// Expected when the new /dev has no fuse entry at all.
constexpr const char* kNoFuseMessage =
    "simboard: cannot open /dev/fuse: No such file or directory \\(FUSE is not loaded: load it "
    "with modprobe fuse as root\\)\n";
// Shared by two rows, since a nodev mount and a mode that shuts the user out both make the open
// fail with "Permission denied".
constexpr const char* kMayNotOpenMessage =
    "simboard: cannot open /dev/fuse: Permission denied \\(this user may not open /dev/fuse: "
    "run simboard as root, or make /dev/fuse usable by this user, as most distributions do "
    "with mode 0666\\)\n";

// Keeps no state and needs no teardown: the mounts and nodes belong to the namespace and go away
// with its last process.
class FuseDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(FuseDevice, SimboardNamesTheDeviceTheReasonAndTheRemedy) {
    const DeviceCase& device = GetParam();
    // Decides both which rows can run and how the namespace is made.
    const bool root = geteuid() == 0;
    if (!root && (device.makes_a_node || device.as_nobody)) {
        GTEST_SKIP() << "needs root to make a device node or to change to user 65534";
    }
    if (std::string problem = testing_board::mount_namespace_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    // Private propagation keeps the tmpfs from spreading to the host's mount tree. Without root,
    // mapping the user to root in a new user namespace is what gives the right to mount at all.
    std::string unshare = root ? "unshare --mount --propagation private"
                               : "unshare --user --map-root-user --mount --propagation private";
    // A trial with the same unshare options. Without it, a host that forbids namespaces would show
    // up as a wrong message from simboard instead of a skip.
    if (run_program({"/bin/sh", "-c", unshare + " true"}).status != 0) {
        GTEST_SKIP() << "cannot make a mount namespace with unshare (util-linux) here";
    }
    // "true" would exit with 0, so the status 1 expected below comes from simboard and not from
    // the command.
    std::string start = simboard_path() + " run -- true";
    if (device.as_nobody) {
        // Tries the switch of user and the path to the binary together, outside the namespace. A
        // build under a directory closed to other users would otherwise fail with an error that
        // has nothing to do with /dev/fuse.
        if (run_program(
                {"/bin/sh", "-c",
                 "setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + simboard_path()})
                .status != 0) {
            GTEST_SKIP() << "user 65534 cannot reach " << simboard_path()
                         << " (or setpriv is not installed)";
        }
        // Put in front of simboard alone, so the privileges are dropped only after the mount and
        // mknod, which need root.
        start = "setpriv --reuid=65534 --regid=65534 --clear-groups " + start;
    }
    // For the plain file row as root this gives: unshare --mount --propagation private sh -c
    // 'mount -t tmpfs simboard-test /dev && touch /dev/fuse && exec <simboard> run -- true'. The
    // "&&" chain stops before simboard if a step fails. The new /dev starts empty, without even
    // /dev/null, so commands added here cannot redirect to it.
    std::string script = unshare + " sh -c 'mount -t tmpfs simboard-test /dev" + device.dev +
                         " && exec " + start + "'";
    RunResult run = run_program({"/bin/sh", "-c", script}, "", 60);
    // As user 65534 simboard needs a user namespace to get its own mounts, which some hosts
    // refuse. In the other rows the same message is not excused and fails the checks below.
    if (device.as_nobody &&
        run.err.find("cannot make a private mount namespace") != std::string::npos) {
        GTEST_SKIP() << "unprivileged user namespaces are not allowed here: " << run.err;
    }
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is matched, so a complaint from mount, mknod or the shell fails
    // the row too, as does an extra line from simboard.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(device.message))) << run.err;
    EXPECT_EQ(run.out, "");
}

// Without root only the missing device and the plain file are tried. The nodev row gives the node
// mode 0666, so the refusal can only come from the mount; the next row has an ordinary mount and
// mode 0600, so there it comes from the mode. The mount point in the last message is left as a
// pattern ending in /fs, so the directory above it may vary.
INSTANTIATE_TEST_SUITE_P(
    Cases, FuseDevice,
    testing::Values(DeviceCase{"missing", "", false, false, kNoFuseMessage},
                    // A device node on a file system mounted nodev opens for nobody, root
                    // included.
                    DeviceCase{"on_a_nodev_mount", " -o nodev && mknod -m 0666 /dev/fuse c 10 229",
                               true, false, kMayNotOpenMessage},
                    DeviceCase{"root_only_for_a_user", " && mknod -m 0600 /dev/fuse c 10 229", true,
                               true, kMayNotOpenMessage},
                    // Opens, but the kernel mounts no FUSE on it.
                    DeviceCase{"a_plain_file", " && touch /dev/fuse", false, false,
                               "simboard: cannot mount the board at /[^ ]*/fs: "
                               "Invalid argument\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
