// SPDX-License-Identifier: MIT
// The board over FUSE's low-level interface: the kernel keeps names and attributes (they
// only change when a line is unexported, and then the board says so), so each access
// costs the calls a program makes and no lookups.
#define FUSE_USE_VERSION 35
#include "fuse_fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"

namespace simboard {
namespace {

// Names and attributes never change behind the kernel's back (see invalidate_unexported).
constexpr double kCacheSeconds = 86400.0;

struct Filesystem {
    Board* board = nullptr;
    fuse_session* session = nullptr;

    // Notifications go through a thread of their own: the kernel takes its lock on /gpio to
    // drop a name, and a lookup waiting for this server may hold that lock.
    std::mutex notify_mutex;
    std::condition_variable notify_changed;
    uint64_t notify_requested = 0;
    uint64_t notify_done = 0;
    bool notifying = true;  // until the server stops

    // The answer to a read or write that unexported a line, held back until the kernel has
    // dropped the line's name.
    struct HeldReply {
        fuse_req_t req = nullptr;
        int result = 0;  // -errno, or the bytes read or written
        bool is_read = false;
        std::vector<char> data;  // a read's bytes
        uint64_t ticket = 0;
    };
    std::vector<HeldReply> held;  // under notify_mutex
    // Value files an edge marked, whose inotify watchers are yet to see it (under notify_mutex).
    std::vector<std::string> modified;

    static void send(const HeldReply& reply) {
        if (reply.result < 0) {
            fuse_reply_err(reply.req, -reply.result);
        } else if (reply.is_read) {
            fuse_reply_buf(reply.req, reply.data.data(), static_cast<size_t>(reply.result));
        } else {
            fuse_reply_write(reply.req, static_cast<size_t>(reply.result));
        }
    }

    // Asks the notifier for a pass when lines were unexported; the ticket it will serve, or 0.
    // A reply given is held until that pass is done.
    uint64_t invalidate_later(HeldReply* reply = nullptr) {
        if (!board->has_unexported()) {
            return 0;
        }
        uint64_t ticket = 0;
        {
            std::lock_guard lock(notify_mutex);
            ticket = ++notify_requested;
            if (reply != nullptr) {
                reply->ticket = ticket;
                held.push_back(std::move(*reply));
            }
        }
        notify_changed.notify_all();
        return ticket;
    }

    // Answers a read or write at once, or, when it unexported a line, once the kernel has
    // dropped the line's name: the program finds the line gone as soon as its call returns,
    // and this loop goes on meanwhile serving the lookups that hold the kernel's lock.
    void reply_when_invalidated(HeldReply reply) {
        if (invalidate_later(&reply) == 0) {
            send(reply);
        }
    }

    // Waits until the kernel has dropped what was unexported (for callers outside the
    // serving loop: the control socket, the live view). The bound only guards against a
    // kernel that never lets go.
    void invalidate_now() {
        uint64_t ticket = invalidate_later();
        if (ticket == 0) {
            return;
        }
        std::unique_lock lock(notify_mutex);
        notify_changed.wait_for(lock, std::chrono::seconds(1),
                                [&] { return notify_done >= ticket; });
    }

    // sysfs_notify raises FS_MODIFY on the file, and FUSE has no notification that does: a
    // truncate does (the VFS raises it), and attributes ignore it, so the board makes one.
    void notify_modified(const std::string& path) {
        {
            std::lock_guard lock(notify_mutex);
            modified.push_back(path);
            ++notify_requested;
        }
        notify_changed.notify_all();
    }

    void notify_loop() {
        for (;;) {
            std::unique_lock lock(notify_mutex);
            notify_changed.wait(lock,
                                [this] { return notify_requested > notify_done || !notifying; });
            if (!notifying) {
                return;
            }
            uint64_t serving = notify_requested;
            std::vector<std::string> touched;
            touched.swap(modified);
            lock.unlock();
            for (const std::string& path : touched) {
                (void)!::truncate(path.c_str(), 0);
                board->change_raised();
            }
            invalidate_unexported();
            lock.lock();
            notify_done = serving;
            std::vector<HeldReply> due;
            std::erase_if(held, [&](HeldReply& reply) {
                if (reply.ticket > serving) {
                    return false;
                }
                due.push_back(std::move(reply));
                return true;
            });
            lock.unlock();
            notify_changed.notify_all();
            for (const HeldReply& reply : due) {
                send(reply);
            }
        }
    }

    // The kernel's handle for each open file whose poller waits to be told of a change.
    std::mutex poll_mutex;
    std::map<uint64_t, fuse_pollhandle*> poll_handles;

    void keep_poll_handle(uint64_t handle, fuse_pollhandle* ph) {
        std::lock_guard lock(poll_mutex);
        fuse_pollhandle*& kept = poll_handles[handle];
        if (kept != nullptr) {
            fuse_pollhandle_destroy(kept);
        }
        kept = ph;
    }

    void wake_poller(uint64_t handle) {
        std::lock_guard lock(poll_mutex);
        auto found = poll_handles.find(handle);
        if (found != poll_handles.end()) {
            fuse_lowlevel_notify_poll(found->second);
        }
    }

    void forget_poll_handle(uint64_t handle) {
        std::lock_guard lock(poll_mutex);
        auto found = poll_handles.find(handle);
        if (found != poll_handles.end()) {
            fuse_pollhandle_destroy(found->second);
            poll_handles.erase(found);
        }
    }

    std::mutex mutex;
    std::vector<std::string> paths{"", "/"};  // node id -> board path; 1 is the root
    std::map<std::string, fuse_ino_t> ids{{"/", 1}};

    std::string path_of(fuse_ino_t ino) {
        std::lock_guard lock(mutex);
        return ino < paths.size() ? paths[ino] : std::string();
    }

    fuse_ino_t id_of(const std::string& path) {
        std::lock_guard lock(mutex);
        auto found = ids.find(path);
        if (found != ids.end()) {
            return found->second;
        }
        paths.push_back(path);
        ids[path] = paths.size() - 1;
        return paths.size() - 1;
    }

    // The kernel drops its entries for each line unexported since the last call (its link
    // in the class directory, its device directory). A later export gets new node ids, so
    // descriptors still open on the old ones stay stale.
    void invalidate_unexported() {
        std::vector<std::string> gone = board->take_unexported_entries();
        std::vector<std::pair<fuse_ino_t, std::string>> entries;
        {
            std::lock_guard lock(mutex);
            for (const std::string& path : gone) {
                for (auto it = ids.begin(); it != ids.end();) {
                    bool below = it->first == path || it->first.rfind(path + "/", 0) == 0;
                    it = below ? ids.erase(it) : std::next(it);
                }
                size_t slash = path.rfind('/');
                auto parent = ids.find(path.substr(0, slash));
                if (parent != ids.end()) {
                    entries.emplace_back(parent->second, path.substr(slash + 1));
                }
            }
        }
        for (const auto& [parent, name] : entries) {
            fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
        }
    }
};

Filesystem& fs(fuse_req_t req) {
    return *static_cast<Filesystem*>(fuse_req_userdata(req));
}

std::string child_path(const std::string& parent, const char* name) {
    return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
}

void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Filesystem& f = fs(req);
    std::string path = child_path(f.path_of(parent), name);
    fuse_entry_param entry{};
    int rc = f.board->getattr(path, &entry.attr);
    f.invalidate_later();
    if (rc < 0) {
        fuse_reply_err(req, -rc);  // not cached: a line exported later is seen at once
        return;
    }
    entry.ino = f.id_of(path);
    entry.attr.st_ino = entry.ino;
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &entry);
}

void fs_forget(fuse_req_t req, fuse_ino_t /*ino*/, uint64_t /*nlookup*/) {
    fuse_reply_none(req);
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
    Filesystem& f = fs(req);
    struct stat st {};
    int rc = f.board->getattr(f.path_of(ino), &st);
    f.invalidate_later();
    if (rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    st.st_ino = ino;
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void fs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                fuse_file_info* /*fi*/) {
    Filesystem& f = fs(req);
    std::string path = f.path_of(ino);
    // Times are taken and kept by no one; sizes are O_TRUNC's, which attributes ignore, or the
    // board's own change notification (notify_modified), which a read-only tree lets pass.
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && fuse_req_ctx(req)->pid != getpid()) {
        if (int rc = f.board->truncate(path); rc < 0) {
            fuse_reply_err(req, -rc);
            return;
        }
    }
    if ((to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        bool mode = (to_set & FUSE_SET_ATTR_MODE) != 0;
        bool uid = (to_set & FUSE_SET_ATTR_UID) != 0;
        bool gid = (to_set & FUSE_SET_ATTR_GID) != 0;
        int rc =
            f.board->set_owner(path, mode ? &attr->st_mode : nullptr, uid ? &attr->st_uid : nullptr,
                               gid ? &attr->st_gid : nullptr, fuse_req_ctx(req)->uid);
        if (rc < 0) {
            fuse_reply_err(req, -rc);
            return;
        }
    }
    struct stat st {};
    if (int rc = f.board->getattr(path, &st); rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    st.st_ino = ino;
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void fs_readlink(fuse_req_t req, fuse_ino_t ino) {
    Filesystem& f = fs(req);
    std::string target;
    if (int rc = f.board->readlink(f.path_of(ino), target); rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_readlink(req, target.c_str());
}

// sysfs makes and removes no names on request: mkdir, rmdir, unlink, mknod, symlink, link
// and rename all give EPERM.
void fs_mkdir(fuse_req_t req, fuse_ino_t /*parent*/, const char* /*name*/, mode_t /*mode*/) {
    fuse_reply_err(req, EPERM);
}
void fs_mknod(fuse_req_t req, fuse_ino_t /*parent*/, const char* /*name*/, mode_t /*mode*/,
              dev_t /*rdev*/) {
    fuse_reply_err(req, EPERM);
}
void fs_remove(fuse_req_t req, fuse_ino_t /*parent*/, const char* /*name*/) {
    fuse_reply_err(req, EPERM);
}
void fs_symlink(fuse_req_t req, const char* /*link*/, fuse_ino_t /*parent*/, const char* /*name*/) {
    fuse_reply_err(req, EPERM);
}
void fs_link(fuse_req_t req, fuse_ino_t /*ino*/, fuse_ino_t /*parent*/, const char* /*name*/) {
    fuse_reply_err(req, EPERM);
}
void fs_rename(fuse_req_t req, fuse_ino_t /*parent*/, const char* /*name*/,
               fuse_ino_t /*new_parent*/, const char* /*new_name*/, unsigned int /*flags*/) {
    fuse_reply_err(req, EPERM);
}

void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* /*fi*/) {
    Filesystem& f = fs(req);
    std::string path = f.path_of(ino);
    std::vector<std::string> names;
    if (int rc = f.board->readdir(path, names); rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    names.insert(names.begin(), {".", ".."});
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < names.size(); ++i) {
        struct stat st {};
        if (i >= 2) {
            std::string entry_path = child_path(path, names[i].c_str());
            f.board->getattr(entry_path, &st);
            st.st_ino = f.id_of(entry_path);
        } else {
            st.st_mode = S_IFDIR;
            st.st_ino = ino;  // a zero inode number would hide the entry
        }
        size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, names[i].c_str(),
                                        &st, static_cast<off_t>(i + 1));
        if (need > size - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Filesystem& f = fs(req);
    std::string path = f.path_of(ino);
    uint64_t handle = 0;
    int rc = f.board->open(path, fi->flags, handle);
    f.invalidate_later();
    if (rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fi->fh = handle;
    fi->direct_io = 1;  // every read() and write() reaches the board as it was made
    fi->keep_cache = 0;
    fi->noflush = 1;  // attributes act at each write; a close has nothing to hand over
    // Seekable, the adapter node too: i2c-dev never calls nonseekable_open, so pread and pwrite
    // (node's i2c-bus does every raw transfer with them) work at any offset.
    if (fuse_reply_open(req, fi) == -ENOENT) {
        f.board->release(handle);  // the caller was interrupted and will never close it
    }
}

void fs_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t /*mode*/,
               fuse_file_info* /*fi*/) {
    Filesystem& f = fs(req);
    fuse_reply_err(req, -f.board->create(child_path(f.path_of(parent), name)));
}

void fs_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset, fuse_file_info* fi) {
    Filesystem& f = fs(req);
    Filesystem::HeldReply reply{req, 0, true, std::vector<char>(size)};
    reply.result = f.board->read(fi->fh, reply.data.data(), size, offset);
    f.reply_when_invalidated(std::move(reply));
}

void fs_write(fuse_req_t req, fuse_ino_t /*ino*/, const char* data, size_t size, off_t offset,
              fuse_file_info* fi) {
    Filesystem& f = fs(req);
    f.reply_when_invalidated({req, f.board->write(fi->fh, data, size, offset), false, {}});
}

void fs_flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) {
    fuse_reply_err(req, 0);
}

void fs_release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
    fs(req).board->release(fi->fh);
    fs(req).forget_poll_handle(fi->fh);
    fuse_reply_err(req, 0);
}

void fs_ioctl(fuse_req_t req, fuse_ino_t /*ino*/, unsigned int request, void* argument,
              fuse_file_info* fi, unsigned flags, const void* /*in_buf*/, size_t /*in_size*/,
              size_t /*out_size*/) {
    if ((flags & FUSE_IOCTL_DIR) != 0) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    Filesystem& f = fs(req);
    int rc = f.board->ioctl(fi->fh, request, reinterpret_cast<uintptr_t>(argument),
                            fuse_req_ctx(req)->pid);
    f.invalidate_later();
    if (rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_ioctl(req, rc, nullptr, 0);
}

void fs_poll(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi, fuse_pollhandle* ph) {
    Filesystem& f = fs(req);
    // A handle comes when the caller will sleep: the board tells it of the next change.
    if (ph != nullptr) {
        f.keep_poll_handle(fi->fh, ph);
    }
    unsigned events = 0;
    if (int rc = f.board->poll(fi->fh, ph != nullptr, events); rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_poll(req, events);
}

// A link's target never changes for its node id (a line exported again gets new ones), so the
// kernel keeps it: an open through /sys/class/gpio/gpioN asks the board for the link once.
void fs_init(void* /*userdata*/, fuse_conn_info* conn) {
    if ((conn->capable & FUSE_CAP_CACHE_SYMLINKS) != 0) {
        conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    }
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.init = fs_init;
    ops.lookup = fs_lookup;
    ops.forget = fs_forget;
    ops.getattr = fs_getattr;
    ops.setattr = fs_setattr;
    ops.readlink = fs_readlink;
    ops.mkdir = fs_mkdir;
    ops.mknod = fs_mknod;
    ops.unlink = fs_remove;
    ops.rmdir = fs_remove;
    ops.symlink = fs_symlink;
    ops.link = fs_link;
    ops.rename = fs_rename;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.ioctl = fs_ioctl;
    ops.poll = fs_poll;
    return ops;
}

// What a person can do about a device or mount that failed with `error_number`.
std::string remedy(int error_number) {
    switch (error_number) {
        case EACCES:
        case EPERM:
            return " (this user may not open /dev/fuse: run simboard as root, or make /dev/fuse "
                   "usable by this user, as most distributions do with mode 0666)";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return " (FUSE is not loaded: load it with modprobe fuse as root)";
        default:
            return "";
    }
}

// Opens /dev/fuse and mounts it at `mountpoint` ourselves rather than through libfuse, so
// that a failure can name its cause; returns the device's descriptor, or -1.
int mount_fuse(const std::string& mountpoint, std::string& error) {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error_number = errno;
        error = std::string("cannot open /dev/fuse: ") + std::strerror(error_number) +
                remedy(error_number);
        return -1;
    }
    // The kernel checks each access against the modes and owners the board gives, as sysfs
    // does, for every user of the run: so chmod and chown, as a udev rule makes them, count.
    std::string data = "fd=" + std::to_string(fd) +
                       ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                       ",group_id=" + std::to_string(getgid()) + ",default_permissions,allow_other";
    if (mount("simboard", mountpoint.c_str(), "fuse.simboard", MS_NOSUID | MS_NODEV,
              data.c_str()) != 0) {
        int error_number = errno;
        error = "cannot mount the board at " + mountpoint + ": " + std::strerror(error_number);
        if (error_number == ENODEV) {
            error += remedy(error_number);
        } else if (error_number == EPERM) {
            error += " (this kernel allows FUSE mounts only to root here: run simboard as root)";
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct FuseServer::State {
    Filesystem filesystem;
    std::string mountpoint;
    std::thread loop;
    std::thread notifier;
    std::thread edges;
};

bool FuseServer::start(Board& board_to_serve, const std::string& mountpoint, std::string& error) {
    static const fuse_lowlevel_ops kOperations = make_operations();
    int fd = mount_fuse(mountpoint, error);
    if (fd < 0) {
        return false;
    }
    const char* argv[] = {"simboard"};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    state_ = new State;
    state_->mountpoint = mountpoint;
    state_->filesystem.board = &board_to_serve;
    fuse_session* session =
        fuse_session_new(&args, &kOperations, sizeof(kOperations), &state_->filesystem);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        error = "cannot start the FUSE session";
        close(fd);
        return false;
    }
    // libfuse serves a device that is already mounted when given it as /dev/fd/N.
    if (fuse_session_mount(session, ("/dev/fd/" + std::to_string(fd)).c_str()) != 0) {
        error = "cannot serve the board at " + mountpoint;
        fuse_session_destroy(session);
        close(fd);
        return false;
    }
    state_->filesystem.session = session;
    Filesystem* filesystem = &state_->filesystem;
    state_->notifier = std::thread([filesystem] { filesystem->notify_loop(); });
    board_to_serve.set_poll_waker(
        [filesystem](uint64_t handle) { filesystem->wake_poller(handle); });
    board_to_serve.set_change_notifier(
        [filesystem](const std::string& path) { filesystem->notify_modified(path); });
    state_->edges = std::thread([&board_to_serve] { board_to_serve.serve_timed_edges(); });
    // One worker keeps the log in the order the kernel sent the requests.
    state_->loop = std::thread([session] { fuse_session_loop(session); });
    // Named, so that ps, top and a benchmark tell the board's threads apart.
    pthread_setname_np(state_->notifier.native_handle(), "board-notify");
    pthread_setname_np(state_->edges.native_handle(), "board-edges");
    pthread_setname_np(state_->loop.native_handle(), "board-fuse");
    return true;
}

void FuseServer::invalidate() {
    if (state_ != nullptr) {
        state_->filesystem.invalidate_now();
    }
}

void FuseServer::stop() {
    if (state_ == nullptr) {
        return;
    }
    Filesystem& filesystem = state_->filesystem;
    filesystem.board->stop_timed_edges();
    state_->edges.join();
    {
        std::lock_guard lock(filesystem.notify_mutex);
        filesystem.notifying = false;
    }
    filesystem.notify_changed.notify_all();
    state_->notifier.join();
    // Once the last descriptor on it is closed, the detached mount goes, and with it the
    // connection: the serving loop's next read of the device ends it.
    fuse_session_exit(filesystem.session);
    umount2(state_->mountpoint.c_str(), MNT_DETACH);
    state_->loop.join();
    fuse_session_destroy(filesystem.session);
    for (const auto& [handle, ph] : filesystem.poll_handles) {
        fuse_pollhandle_destroy(ph);
    }
    delete state_;
    state_ = nullptr;
}

FuseServer::~FuseServer() {
    // The serving threads end with the process; the mounts die with the namespace.
    if (state_ != nullptr && state_->loop.joinable()) {
        state_->loop.detach();
    }
    if (state_ != nullptr && state_->notifier.joinable()) {
        state_->notifier.detach();
    }
    if (state_ != nullptr && state_->edges.joinable()) {
        state_->edges.detach();
    }
}

}  // namespace simboard
