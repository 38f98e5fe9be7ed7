// SPDX-License-Identifier: MIT
// The board's sysfs layout as the kernel makes it: the class directories hold symbolic links
// into /sys/devices, each device directory has the driver core's entries, names are neither
// made nor removed on request, and root's chmod and chown stay with a node while it lives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::on;
using testing_board::probe_on_board;
using testing_board::run_on_board;
using testing_board::RunOptions;

namespace {

// Two chips, so that the second one's devices are gpio.1 and gpiochip1; line 79 exported.
const std::string kTwoChips =
    "[[chip]]\nbase = 0\nngpio = 16\nlabel = \"low-bank\"\n"
    "[[chip]]\nbase = 64\nngpio = 32\nlabel = \"gpio-64-95\"\n"
    "[[line]]\nnumber = 79\nexported = true\n";

// The two expectations differ in kind: target is compared as the text stored in the link, resolved
// as the path left once the links on the way are followed.
struct LinkCase {
    const char* link;
    const char* target;    // what readlink gives
    const char* resolved;  // where it leads
};

class ClassLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ClassLink, PointsWhereTheKernelsDoes) {
    const LinkCase& c = GetParam();
    // The plain readlink prints the stored text even if it leads nowhere. With -e it prints a path
    // only when every component exists, so a dangling link loses the second line of the output.
    auto run = run_on_board(
        {"sh", "-c", std::string("readlink ") + c.link + "; readlink -e " + c.link}, on(kTwoChips));
    EXPECT_EQ(run.out, std::string(c.target) + "\n" + c.resolved + "\n") << run.err;
}

// A relative target counts from the directory where the link really lies, not from the class path
// used to reach it. gpio79/device lies in gpio.1/gpiochip1/gpio/gpio79, so three steps up give
// gpio.1, and gpiochip1 follows. The line's subsystem link needs seven steps up to /sys, since its
// directory is seven levels below; that of gpiochip0 is six levels below and needs six.
INSTANTIATE_TEST_SUITE_P(
    Links, ClassLink,
    testing::Values(LinkCase{"/sys/class/gpio/gpio79",
                             "../../devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio79",
                             "/sys/devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio79"},
                    LinkCase{"/sys/class/gpio/gpio79/device", "../../../gpiochip1",
                             "/sys/devices/platform/simboard/gpio.1/gpiochip1"},
                    LinkCase{"/sys/class/gpio/gpio79/subsystem", "../../../../../../../class/gpio",
                             "/sys/class/gpio"},
                    LinkCase{"/sys/class/gpio/gpiochip64",
                             "../../devices/platform/simboard/gpio.1/gpio/gpiochip64",
                             "/sys/devices/platform/simboard/gpio.1/gpio/gpiochip64"},
                    LinkCase{"/sys/class/gpio/gpiochip64/device", "../../../gpio.1",
                             "/sys/devices/platform/simboard/gpio.1"},
                    LinkCase{"/sys/class/gpio/gpiochip0/subsystem", "../../../../../../class/gpio",
                             "/sys/class/gpio"},
                    LinkCase{"/sys/class/i2c-dev/i2c-0",
                             "../../devices/platform/simboard/i2c.0/i2c-0/i2c-dev/i2c-0",
                             "/sys/devices/platform/simboard/i2c.0/i2c-0/i2c-dev/i2c-0"},
                    LinkCase{"/sys/class/i2c-dev/i2c-0/device", "../../../i2c-0",
                             "/sys/devices/platform/simboard/i2c.0/i2c-0"},
                    LinkCase{"/sys/class/i2c-dev/i2c-0/subsystem",
                             "../../../../../../../class/i2c-dev", "/sys/class/i2c-dev"},
                    LinkCase{"/sys/devices/platform/simboard/subsystem", "../../../bus/platform",
                             "/sys/bus/platform"}),
    [](const auto& param_info) {
        // GoogleTest allows only letters, digits and underscores in a test name, and no
        // duplicates. Skipping the five characters of "/sys/" and replacing the rest turns
        // /sys/class/gpio/gpio79 into class_gpio_gpio79. Two links that differ only in punctuation
        // would clash.
        std::string name = param_info.param.link + 5;
        for (char& c : name) {
            // isalnum is undefined for a negative char, hence the cast.
            c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    });

TEST(BoardLayout, TheAdapterHasItsClassEntryWithNameAndNumber) {
    auto run = run_on_board({"sh", "-c",
                             "ls /sys/class/i2c-dev; cat /sys/class/i2c-dev/i2c-0/name "
                             "/sys/class/i2c-dev/i2c-0/dev /sys/class/i2c-dev/i2c-0/uevent "
                             "/sys/class/i2c-dev/i2c-0/device/name"});
    // cat joins the files in the order given: name, dev, the three lines of uevent, then the
    // parent device's name. The numbers in uevent must agree with the 89:0 of dev.
    EXPECT_EQ(run.out,
              "i2c-0\nsimboard I2C adapter\n89:0\nMAJOR=89\nMINOR=0\nDEVNAME=i2c-0\n"
              "simboard I2C adapter\n");
    auto absent =
        run_on_board({"sh", "-c", "ls /sys/class/i2c-dev"}, on("[i2c]\npresent = false\n"));
    // Listing an empty directory would succeed, so the failure shows that the class directory
    // itself goes away with the adapter.
    EXPECT_NE(absent.status, 0);
}

// An adapter on another bus: its node, its class entry, the device's names and its minor
// all say N, and no other node or class entry is there.
class AdapterOnBus : public testing::TestWithParam<int> {};

// The bus number appears in the names and in the minor, but the platform device above the adapter
// stays i2c.0 whatever the bus.
TEST_P(AdapterOnBus, EveryEntryCarriesTheBusNumber) {
    const std::string n = std::to_string(GetParam());
    const std::string name = "i2c-" + n;
    const std::string device = "/sys/devices/platform/simboard/i2c.0/" + name;
    const std::string entry = "/sys/class/i2c-dev/" + name;
    // The glob and the two plain listings name no expected entry, so a stray node or class entry
    // would add a line and fail the comparison. The device's i2c-dev directory is listed as well
    // as the class directory, because the class only holds links.
    const std::string script = "ls -d /dev/i2c-*; ls /sys/class/i2c-dev; ls " + device +
                               "/i2c-dev; readlink -e " + entry + " " + entry + "/device; cat " +
                               entry + "/dev " + entry + "/uevent " + device + "/name";
    auto run = run_on_board({"sh", "-c", script}, on("[i2c]\nbus = " + n + "\n"));
    // For bus 1 this expects /dev/i2c-1, i2c-1 twice, the two resolved paths, 89:1, and MINOR=1
    // with DEVNAME=i2c-1 before the adapter's name.
    EXPECT_EQ(run.out, "/dev/" + name + "\n" + name + "\n" + name + "\n" + device + "/i2c-dev/" +
                           name + "\n" + device + "\n89:" + n + "\nMAJOR=89\nMINOR=" + n +
                           "\nDEVNAME=" + name + "\nsimboard I2C adapter\n")
        << run.err;
}

// Bus 0, the header's bus of many boards, and i2c-dev's last minor.
INSTANTIATE_TEST_SUITE_P(Buses, AdapterOnBus, testing::Values(0, 1, 1048575));

TEST(BoardLayout, AnUnexportedLineLeavesNeitherLinkNorDevice) {
    std::string device = "/sys/devices/platform/simboard/gpio.0/gpiochip0/gpio";
    // The second ls prints nothing: the gpio directory outlives its last line. The link is tested
    // with -L because -e follows links and would also call a dangling one absent.
    auto run = run_on_board({"sh", "-c",
                             "echo 79 > /sys/class/gpio/export; ls " + device +
                                 "; echo 79 > /sys/class/gpio/unexport; ls " + device +
                                 "; test -e " + device + "/gpio79 || echo gone; test -L " +
                                 "/sys/class/gpio/gpio79 || echo unlinked"});
    EXPECT_EQ(run.out, "gpio79\ngone\nunlinked\n");
}

TEST(BoardLayout, ALinesFilesAreLoggedByTheirClassPathWhicheverWayTheyAreOpened) {
    auto run = probe_on_board(
        "open /sys/devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio79/value r , read 2",
        on(kTwoChips));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "read 2 '0\\n'"}));
    // The file was opened by its device path, yet the log is searched by the class path. Tests can
    // thus filter on one name however a program reached the file.
    EXPECT_EQ(run.ops("read", "/sys/class/gpio/gpio79/value").size(), 1u);
}

// The driver core's own files in a device directory.
struct DriverCoreCase {
    // Becomes part of the test's name, so it is limited to letters, digits and underscores.
    const char* name;
    const char* steps;
    // One entry for each step, in order, opens included.
    std::vector<std::string> lines;
};

class DriverCoreFile : public testing::TestWithParam<DriverCoreCase> {};

TEST_P(DriverCoreFile, AnswersAsTheDriverCore) {
    auto run = probe_on_board(GetParam().steps, on(kTwoChips));
    EXPECT_EQ(run.lines(), GetParam().lines);
}

// A write's result is the number of bytes taken, so "add\n" gives 4 with its newline. Accepted
// words differ by file: "on" suits power/control but is EINVAL for power/async, which takes
// "enabled". autosuspend_delay_ms opens normally and fails only at the read and the write, whereas
// runtime_status refuses the open for writing itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCoreFile,
    testing::Values(
        DriverCoreCase{"uevent_of_a_line",
                       "open /sys/class/gpio/gpio79/uevent r , read 64",
                       {"open ok", "read 0 ''"}},
        DriverCoreCase{"uevent_takes_an_action",
                       "open /sys/class/gpio/gpio79/uevent w , write change , write add\\n ,"
                       " write hello",
                       {"open ok", "write 6", "write 4", "write EINVAL"}},
        DriverCoreCase{"power_control",
                       "open /sys/class/gpio/gpio79/power/control rw , read 8 , write on ,"
                       " write off",
                       {"open ok", "read 5 'auto\\n'", "write 2", "write EINVAL"}},
        DriverCoreCase{"power_status_is_read_only",
                       "open /sys/class/gpio/gpio79/power/runtime_status r , read 16 ,"
                       " open /sys/class/gpio/gpio79/power/runtime_status w",
                       {"open ok", "read 12 'unsupported\\n'", "open EACCES"}},
        // The rest of a class device's power/ without runtime power management, as the
        // kernel's gpio class devices have it.
        DriverCoreCase{"power_async",
                       "open /sys/class/gpio/gpio79/power/async rw , read 16 , write enabled ,"
                       " write on",
                       {"open ok", "read 9 'disabled\\n'", "write 7", "write EINVAL"}},
        DriverCoreCase{"power_no_autosuspend",
                       "open /sys/class/gpio/gpio79/power/autosuspend_delay_ms rw , read 16 ,"
                       " write 100",
                       {"open ok", "read EIO", "write EIO"}},
        DriverCoreCase{"power_runtime_counts",
                       "open /sys/class/gpio/gpio79/power/runtime_enabled r , read 16 ,"
                       " open /sys/class/gpio/gpio79/power/runtime_usage r , read 16 ,"
                       " open /sys/class/gpio/gpio79/power/runtime_active_kids r , read 16 ,"
                       " stat /sys/class/gpio/gpio79/power/runtime_usage",
                       {"open ok", "read 9 'disabled\\n'", "open ok", "read 2 '0\\n'", "open ok",
                        "read 2 '0\\n'", "stat 100444 0 0"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// sysfs makes and removes no names on request.
struct NameCase {
    const char* name;
    // A single step, so the run prints exactly one line.
    const char* step;
    const char* result;
};

class NameChange : public testing::TestWithParam<NameCase> {};

TEST_P(NameChange, IsRefusedAsSysfsRefusesIt) {
    auto run = probe_on_board(GetParam().step, on(kTwoChips));
    EXPECT_EQ(run.lines(), std::vector<std::string>{GetParam().result});
}

// gpio80 does not exist beforehand, so EPERM for mkdir is a refusal to create and not a clash with
// an existing name. rmdir on the class link gives ENOTDIR because it acts on the link, not on the
// directory behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameChange,
    testing::Values(
        NameCase{"mkdir", "mkdir /sys/class/gpio/gpio80", "mkdir EPERM"},
        NameCase{"mkdir_in_a_device", "mkdir /sys/class/gpio/gpio79/extra", "mkdir EPERM"},
        NameCase{"rmdir_of_a_device", "rmdir /sys/devices/platform/simboard/gpio.1/gpiochip1",
                 "rmdir EPERM"},
        NameCase{"rmdir_of_a_link", "rmdir /sys/class/gpio/gpio79", "rmdir ENOTDIR"},
        NameCase{"unlink_of_a_link", "unlink /sys/class/gpio/gpio79", "unlink EPERM"},
        NameCase{"unlink_of_an_attribute", "unlink /sys/class/gpio/gpio79/value", "unlink EPERM"},
        NameCase{"symlink", "symlink gpio79 /sys/class/gpio/mine", "symlink EPERM"},
        NameCase{"rename", "rename /sys/class/gpio/gpio79 /sys/class/gpio/gpio80", "rename EPERM"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardLayout, RootsModesAndOwnersStayWithTheNodeUntilTheLineIsUnexported) {
    // The order matters: the modes and owners are changed and read back first, then the line is
    // unexported and exported again, and the last two stats compare a node that was made anew with
    // one that stayed.
    auto run = probe_on_board(
        "stat /sys/class/gpio/gpio79/value , chmod /sys/class/gpio/gpio79/value 664 ,"
        " chown /sys/class/gpio/gpio79/value 0 65534 , stat /sys/class/gpio/gpio79/value ,"
        " chown /sys/class/gpio/gpio79 0 65534 , stat /sys/class/gpio/gpio79 ,"
        " chmod /sys/class/gpio/export 220 , stat /sys/class/gpio/export ,"
        " open /sys/class/gpio/unexport w , write 79 , open /sys/class/gpio/export w ,"
        " write 79 , stat /sys/class/gpio/gpio79/value , stat /sys/class/gpio/export",
        on(kTwoChips));
    // stat prints the type and mode in octal, then owner and group: 100664 is a regular file with
    // mode 664, 120777 a symbolic link. chown on the class path therefore changed the link itself.
    // After the new export, value is back at 100644 0 0, while the export file, which was never
    // removed, keeps 220.
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{
                  "stat 100644 0 0", "chmod 0", "chown 0", "stat 100664 0 65534", "chown 0",
                  "stat 120777 0 65534", "chmod 0", "stat 100220 0 0", "open ok", "write 2",
                  "open ok", "write 2", "stat 100644 0 0", "stat 100220 0 0"}));
    // The path filter leaves out the changes to the link and to the export file. What remains is
    // the chmod and then the chown of value, in the order of the steps.
    auto changes = run.ops("setattr", "/sys/class/gpio/gpio79/value");
    ASSERT_EQ(changes.size(), 2u);
    // An octal literal, and the permission bits alone: the log's mode lacks the file type that
    // stat shows.
    EXPECT_EQ(changes[0]["mode"], 0664);
    EXPECT_EQ(changes[1]["gid"], 65534);
}

// Steps of sysprobe as user and group 65534 (another user than the board's).
std::string as_nobody(const std::string& steps, bool in_group) {
    // The primary group is 65534 in both forms; in_group only decides whether it is also a
    // supplementary group. setpriv wants the supplementary groups settled whenever --regid is
    // given, so one of the two options must be there. The steps go unquoted into a shell script,
    // so they must not contain characters special to the shell.
    return std::string("setpriv --reuid 65534 --regid 65534 ") +
           (in_group ? "--groups 65534 " : "--clear-groups ") + testing_board::sysprobe_path() +
           " " + steps;
}

TEST(BoardLayout, OnlyRootChangesModesAndOthersGetWhatTheModesGive) {
    // Only root can switch to another user, and setpriv is not installed everywhere; without
    // either, the test has nothing to run.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a command as another user";
    }
    std::string value = "/sys/class/gpio/gpio79/value";
    // The first sysprobe meets value as root's file with mode 644: reading is allowed, writing is
    // not. Between the two runs root's shell sets mode 664 and group 65534, so the second may open
    // it for writing through its group. Changing the mode or owner stays refused in both, since
    // root still owns the file.
    auto run = run_on_board(
        {"sh", "-c",
         as_nobody("open " + value + " r , open " + value + " w , chmod " + value + " 666", false) +
             "; chmod 664 " + value + "; chgrp 65534 " + value + "; " +
             as_nobody("open " + value + " w , chown " + value + " 65534 65534", false)},
        on(kTwoChips));
    // chmod and chgrp are silent on success, so these five lines are sysprobe's: three from the
    // first run and two from the second.
    EXPECT_EQ(run.out, "open ok\nopen EACCES\nchmod EPERM\nopen ok\nchown EPERM\n") << run.err;
}

TEST(BoardLayout, TheReadmesUdevRuleLetsAGroupMemberDriveTheLine) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a command as another user";
    }
    // What udev runs after line 82 is exported (%p its device path), with group 65534 for
    // "gpio"; then a member of the group, not root, sets the line up and drives it.
    std::string rule =
        "p=/devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio82; chgrp -R 65534 "
        "/sys/class/gpio/export /sys/class/gpio/unexport /sys$p && chmod -R g+w "
        "/sys/class/gpio/export /sys/class/gpio/unexport /sys$p";
    // Needs group write on three places: the new line's direction and value, and the class's
    // unexport file. The rule covers them by naming the class files and the line's whole device
    // directory.
    std::string member = as_nobody(
        "open /sys/class/gpio/gpio82/direction w , write out , open /sys/class/gpio/gpio82/value"
        " w , write 1 , open /sys/class/gpio/unexport w , write 82",
        true);
    auto run = run_on_board({"sh", "-c",
                             as_nobody("open /sys/class/gpio/export w", true) +
                                 "; echo 82 > /sys/class/gpio/export; " + rule + "; " + member},
                            on(kTwoChips));
    EXPECT_EQ(run.out, "open EACCES\nopen ok\nwrite 3\nopen ok\nwrite 1\nopen ok\nwrite 2\n")
        << run.err;
    // Checks that the member's write reached the board as well as returning success. The "out"
    // written to direction belongs to another path and is not counted here.
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio82/value"), std::vector<std::string>{"1"});
}

}  // namespace
