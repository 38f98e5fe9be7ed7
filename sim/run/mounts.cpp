// SPDX-License-Identifier: MIT
#include "mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "board/fuse_fs.h"
#include "board/sysfs_tree.h"

namespace simboard {
namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool bind_mount(const std::string& from, const std::string& to, std::string& error) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = errno_text("cannot bind " + from + " to " + to);
        return false;
    }
    return true;
}

// Covers `dir` with a tmpfs that shows every entry it had (bound back in place) but
// `left_out`, so that a new entry can be added, or a host's entry hidden, without touching the
// host's filesystem.
bool shadow_directory(const std::string& dir, const std::string& keep, std::string& error,
                      const std::string& left_out = "") {
    if (mkdir(keep.c_str(), 0700) != 0 || !bind_mount(dir, keep, error)) {
        if (error.empty()) {
            error = errno_text("cannot make " + keep);
        }
        return false;
    }
    if (mount("simboard", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        error = errno_text("cannot cover " + dir);
        return false;
    }
    DIR* listing = opendir(keep.c_str());
    if (listing == nullptr) {
        error = errno_text("cannot list " + keep);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // The host's GPIO chips are its kernel's: in /dev the board's chips take their place.
        if (name == "." || name == ".." || name == left_out ||
            (dir == "/dev" && name.starts_with("gpiochip"))) {
            continue;
        }
        std::string from = keep;
        from.append("/").append(name);
        std::string to = dir;
        to.append("/").append(name);
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
            if (n >= 0) {
                target[n] = '\0';
                ok = symlink(target, to.c_str()) == 0;
            }
        } else if (S_ISDIR(st.st_mode)) {
            ok = mkdir(to.c_str(), st.st_mode & 07777) == 0 && bind_mount(from, to, error);
        } else {
            int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ok = fd >= 0 && ::close(fd) == 0 && bind_mount(from, to, error);
        }
        if (!ok) {
            if (error.empty()) {
                error = errno_text("cannot keep " + to);
            }
            break;
        }
    }
    closedir(listing);
    return ok;
}

// Puts `from` at `to`, covering `parent` first when `to` does not exist there. A parent
// covered already (its `keep` exists) is our own tmpfs, which takes the new entry as it is;
// nothing is ever made in the host's own directories.
bool place(const std::string& from, const std::string& to, const std::string& parent,
           const std::string& keep, bool is_dir, std::string& error) {
    auto make = [&] {
        if (is_dir) {
            return mkdir(to.c_str(), 0755);
        }
        int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
        return fd < 0 ? -1 : ::close(fd);
    };
    struct stat st {};
    if (stat(to.c_str(), &st) != 0) {
        bool covered = stat(keep.c_str(), &st) == 0;
        if (!covered && !shadow_directory(parent, keep, error)) {
            return false;
        }
        if (make() != 0) {
            error = errno_text("cannot make " + to);
            return false;
        }
    }
    return bind_mount(from, to, error);
}

// Hides the host's `path`, an entry of `parent`, where it has one.
bool hide(const std::string& path, const std::string& parent, const std::string& keep,
          std::string& error) {
    struct stat st {};
    return stat(path.c_str(), &st) != 0 ||
           shadow_directory(parent, keep, error, path.substr(parent.size() + 1));
}

}  // namespace

bool enter_namespace(std::string& error) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            error = errno_text("cannot make a private mount namespace");
            return false;
        }
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            error = errno_text(
                "cannot make a private mount namespace (run as root, or allow unprivileged "
                "user namespaces)");
            return false;
        }
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            error = errno_text("cannot map the user into its namespace");
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = errno_text("cannot make the mounts private");
        return false;
    }
    return true;
}

namespace {

// Covers the host's /sys/kernel/debug, whose entries belong to the host's kernel, with an
// empty directory; with the board's gpio file in it when `with_gpio`.
bool cover_debugfs(const std::string& board_gpio, bool with_gpio, std::string& error) {
    const char* debugfs = "/sys/kernel/debug";
    struct stat st {};
    if (stat(debugfs, &st) != 0) {
        if (!with_gpio) {
            return true;  // nothing of the host's to cover
        }
        error = errno_text(std::string("cannot serve ") + debugfs + "/gpio");
        return false;
    }
    if (mount("simboard", debugfs, "tmpfs", 0, "mode=0700") != 0) {
        error = errno_text(std::string("cannot cover ") + debugfs);
        return false;
    }
    if (!with_gpio) {
        return true;
    }
    const std::string gpio = std::string(debugfs) + "/gpio";
    const int fd = ::open(gpio.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    if (fd < 0 || ::close(fd) != 0) {
        error = errno_text("cannot make " + gpio);
        return false;
    }
    return bind_mount(board_gpio, gpio, error);
}

// The spare character device each /dev/gpiochipN is: its calls of the GPIO type go to the
// board (sim/chardev), and libgpiod finds the gpio bus behind its number.
constexpr const char* kChardevNode = "/dev/full";

bool write_text(const std::string& path, const std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        error = errno_text("cannot make " + path);
    }
    return ok;
}

// /dev/gpiochipK for each chip, and what libgpiod checks of them: the device's
// /sys/dev/char/MAJ:MIN, whose subsystem is /sys/bus/gpio (libgpiod 2), and
// /sys/bus/gpio/devices/gpiochipK/dev holding MAJ:MIN (libgpiod 1.6). The sysfs entries
// live in a tmpfs of their own in `staging`.
bool place_gpio_chardev(int chips, const std::string& staging, std::string& error) {
    struct stat node {};
    if (chips == 0 || stat(kChardevNode, &node) != 0 || !S_ISCHR(node.st_mode)) {
        return true;  // nothing to serve, or no device to serve it with
    }
    const std::string number =
        std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    const std::string entries = staging + "/chardev";
    const std::string bus = entries + "/bus-gpio";
    if (mkdir(entries.c_str(), 0755) != 0 ||
        mount("simboard", entries.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        mkdir(bus.c_str(), 0755) != 0 || mkdir((bus + "/devices").c_str(), 0755) != 0) {
        error = errno_text("cannot make " + bus);
        return false;
    }
    for (int chip = 0; chip < chips; ++chip) {
        const std::string name = "gpiochip" + std::to_string(chip);
        std::string device = bus;
        device.append("/devices/").append(name);
        if (mkdir(device.c_str(), 0755) != 0 ||
            symlink("../..", (device + "/subsystem").c_str()) != 0) {
            error = errno_text("cannot make " + device);
            return false;
        }
        const std::string uevent = "MAJOR=" + std::to_string(major(node.st_rdev)) +
                                   "\nMINOR=" + std::to_string(minor(node.st_rdev)) +
                                   "\nDEVNAME=" + name + "\n";
        if (!write_text(device + "/dev", number + "\n", error) ||
            !write_text(device + "/uevent", uevent, error) ||
            !place(kChardevNode, "/dev/" + name, "/dev", staging + "/dev", false, error)) {
            return false;
        }
    }
    if (!place(bus, "/sys/bus/gpio", "/sys/bus", staging + "/sys-bus", true, error)) {
        return false;
    }
    // The device's number leads to the first chip, as a character device's entry leads to
    // its device.
    const std::string char_dir = "/sys/dev/char";
    struct stat dir {};
    if (stat(char_dir.c_str(), &dir) != 0) {
        return true;
    }
    return shadow_directory(char_dir, staging + "/sys-dev-char", error, number) &&
           (symlink("../../bus/gpio/devices/gpiochip0", (char_dir + "/" + number).c_str()) == 0 ||
            (error = errno_text("cannot make " + char_dir + "/" + number), false));
}

}  // namespace

// Runs steps that look up the board's own paths in a child of their own, which holds none of
// simboard's files. A request that simboard made of its own FUSE server would hold it for
// ever when it is killed meanwhile: the kernel waits for the answer to a request it has
// sent, and only simboard's end would end the connection. The child's request fails instead
// once simboard is gone; then it goes too.
// The child is forked before the board's server threads start, and waits until `ready` has
// run in simboard: a child forked beside running threads may find a lock one of them held,
// the allocator's among them, held for ever.
bool in_child(const std::function<bool(std::string&)>& steps,
              const std::function<bool(std::string&)>& ready, std::string& error) {
    int report[2];
    int go[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno_text("cannot make a pipe");
        return false;
    }
    if (pipe2(go, O_CLOEXEC) != 0) {
        error = errno_text("cannot make a pipe");
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        error = errno_text("cannot start the board's placing");
        for (int fd : {report[0], report[1], go[0], go[1]}) {
            ::close(fd);
        }
        return false;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        ::close(go[1]);
        char start = 0;
        ssize_t n = 0;
        while ((n = ::read(go[0], &start, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) {
            _exit(1);  // simboard could not make the board ready, and says why itself
        }
        close_range(0, static_cast<unsigned>(report[1]) - 1, 0);
        close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        std::string problem;
        bool ok = steps(problem);
        if (!ok && problem.empty()) {
            problem = errno_text("cannot place the board");
        }
        (void)!::write(report[1], problem.data(), problem.size());
        _exit(ok ? 0 : 1);
    }
    ::close(report[1]);
    ::close(go[0]);
    const bool made_ready = ready(error);
    if (made_ready) {
        (void)!::write(go[1], "g", 1);
    }
    ::close(go[1]);
    std::string problem;
    char chunk[512];
    for (ssize_t n = 0; (n = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        problem.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!made_ready) {
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    error = problem.empty() ? "cannot place the board: its placing ended by signal " +
                                  std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                            : problem;
    return false;
}

bool mount_board(Board& board, FuseServer& server, bool with_sysfs_gpio, int i2c_bus,
                 bool with_debugfs_gpio, int chardev_chips, std::string& error) {
    // The staging area: a tmpfs of this namespace over the temporary directory for as long
    // as the mounts are made, so that nothing of it is ever on the host's disk and it goes
    // with the namespace however simboard ends.
    // A temporary directory below /dev or /sys would itself be covered by the mounts it stages.
    const char* temporary = std::getenv("TMPDIR");
    std::string staging = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
    for (std::string_view covered : {"/dev", "/sys"}) {
        if (staging == covered ||
            std::string_view(staging).starts_with(std::string(covered) + "/")) {
            staging = "/tmp";
        }
    }
    if (mount("simboard", staging.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        error = errno_text("cannot cover " + staging + " for the board's mounts");
        return false;
    }
    auto place_all = [&](std::string& problem) {
        return (with_sysfs_gpio
                    ? place(staging + "/fs/class/gpio", "/sys/class/gpio", "/sys/class",
                            staging + "/sys-class", true, problem)
                    : hide("/sys/class/gpio", "/sys/class", staging + "/sys-class", problem)) &&
               place(staging + "/fs/devices/platform/simboard", "/sys/devices/platform/simboard",
                     "/sys/devices/platform", staging + "/sys-devices-platform", true, problem) &&
               (i2c_bus < 0 ||
                (place(staging + "/fs/class/i2c-dev", "/sys/class/i2c-dev", "/sys/class",
                       staging + "/sys-class", true, problem) &&
                 place(staging + "/fs/" + i2c_adapter_name(i2c_bus), i2c_node_path(i2c_bus), "/dev",
                       staging + "/dev", false, problem))) &&
               cover_debugfs(staging + "/fs" + kDebugGpio, with_debugfs_gpio, problem) &&
               place_gpio_chardev(chardev_chips, staging, problem);
    };
    bool placed =
        mkdir((staging + "/fs").c_str(), 0700) == 0 &&
        in_child(
            place_all,
            [&](std::string& problem) { return server.start(board, staging + "/fs", problem); },
            error);
    if (!placed && error.empty()) {
        error = errno_text("cannot prepare " + staging);
    }
    // The staging area is only needed until everything is in place; the host's temporary
    // directory shows again.
    umount2(staging.c_str(), MNT_DETACH);
    return placed;
}

}  // namespace simboard
