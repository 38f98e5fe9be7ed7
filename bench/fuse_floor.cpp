// SPDX-License-Identifier: MIT
// Built on libfuse's low-level interface like its hello_ll example: lookup, getattr, open
// and read of one file, one request at a time on one thread, as the board serves them.
#define FUSE_USE_VERSION 35
#include "fuse_floor.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"

namespace bench {
namespace {

// Runs a one-file FUSE server in a forked child and hands its path to the parent. The parent makes
// the mount point before the fork, so both processes know its name, then waits on a pipe until the
// child has mounted it. The mount point and the child's pid are kept here for stop_fuse_floor,
// which also cleans up after a failed start.
constexpr fuse_ino_t kFile = 2;
constexpr const char* kName = "value";
constexpr char kText[] = "1\n";
// Leaves out the terminating null, so readers get two bytes.
constexpr size_t kTextSize = sizeof kText - 1;
// One day, so that repeated opens need no new lookup or getattr during a run.
constexpr double kCacheSeconds = 86400.0;
std::string mountpoint;  // a fresh directory, mounted over only in our namespace
pid_t server = 0;

// Expects a zeroed st: the directory branch sets no size, and neither sets owner or times.
void fill_attributes(fuse_ino_t ino, struct stat& st) {
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = 4096;  // as sysfs gives for every attribute
    }
}

void floor_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFile;
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fill_attributes(kFile, entry.attr);
    fuse_reply_entry(req, &entry);
}

void floor_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
    struct stat st {};
    fill_attributes(ino, st);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void floor_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kFile) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // Sends each read to the server instead of the page cache, and lets a read end after two bytes
    // although the size says 4096.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // Spares a flush request on each close.
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void floor_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset,
                fuse_file_info* /*fi*/) {
    // Clamping makes a read past the end an empty reply, which means end of file: offset 0 gives
    // both bytes, offset 1 the newline, offset 2 or more nothing.
    const size_t start = offset < 0 ? kTextSize : std::min(static_cast<size_t>(offset), kTextSize);
    fuse_reply_buf(req, kText + start, std::min(size, kTextSize - start));
}

// Leaves only through _exit, so the child never runs the parent's exit handlers or flushes its
// copied stdio buffers.
[[noreturn]] void serve(int ready) {
    // The server must not outlive the benchmark that reads from it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "fuse-floor");  // its own name in ps and perf
    fuse_lowlevel_ops operations{};
    operations.lookup = floor_lookup;
    operations.getattr = floor_getattr;
    operations.open = floor_open;
    operations.read = floor_read;
    const char* argv[] = {"fuse-floor", "-o", "fsname=fuse-floor"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr || fuse_session_mount(session, mountpoint.c_str()) != 0) {
        _exit(1);
    }
    // Sent only after the mount is in place, so the parent cannot open the path too early. If the
    // child exits before this, the pipe closes and the parent reads end of file instead.
    const bool told = ::write(ready, "1", 1) == 1;
    ::close(ready);
    if (told) {
        fuse_session_loop(session);
    }
    _exit(0);
}

bool refuse(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    return false;
}

}  // namespace

std::string start_fuse_floor() {
    if (!enter_private_mounts()) {
        return "";
    }
    const char* temporary = std::getenv("TMPDIR");
    mountpoint = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
    mountpoint += "/fuse-floor.XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so mountpoint then holds the real
    // name.
    if (mkdtemp(mountpoint.data()) == nullptr) {
        refuse("cannot make a mount point for the minimal FUSE server");
        mountpoint.clear();
        return "";
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        refuse("cannot make a pipe");
        return "";
    }
    // The child inherits the private mount namespace, so its mount is visible to this process too.
    server = fork();
    if (server == 0) {
        ::close(ready[0]);
        serve(ready[1]);
    }
    ::close(ready[1]);
    char mounted = 0;
    // One byte means mounted; zero means the child ended first. The parent has closed its own
    // write end, without which this read would never see that end.
    const bool up = server > 0 && ::read(ready[0], &mounted, 1) == 1;
    ::close(ready[0]);
    if (!up) {
        std::fprintf(stderr, "bench: the minimal FUSE server could not mount %s\n",
                     mountpoint.c_str());
        stop_fuse_floor();
        return "";
    }
    return mountpoint + "/" + kName;
}

void stop_fuse_floor() {
    // The check matters: kill with -1, left by a failed fork, would signal every process it may,
    // and with 0 the whole process group.
    if (server > 0) {
        kill(server, SIGKILL);
        while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
        }
        server = 0;
    }
    if (!mountpoint.empty()) {
        // Unmounting comes before rmdir, which cannot remove a mount point in use. MNT_DETACH
        // works even while a file there is still open.
        umount2(mountpoint.c_str(), MNT_DETACH);
        rmdir(mountpoint.c_str());
        // With both variables reset, a second call does nothing.
        mountpoint.clear();
    }
}

}  // namespace bench
