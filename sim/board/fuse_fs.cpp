// SPDX-License-Identifier: MIT
#define FUSE_USE_VERSION 35
#include "fuse_fs.h"

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "board.h"

namespace simboard {
namespace {

Board& board() {
    return *static_cast<Board*>(fuse_get_context()->private_data);
}

void* fs_init(fuse_conn_info* /*conn*/, fuse_config* config) {
    // The kernel must ask for every lookup: export and unexport change the tree at once.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
    return board().getattr(path, st);
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
               fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
    std::vector<std::string> names;
    if (int rc = board().readdir(path, names); rc < 0) {
        return rc;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : names) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    uint64_t handle = 0;
    if (int rc = board().open(path, fi->flags, handle); rc < 0) {
        return rc;
    }
    fi->fh = handle;
    fi->direct_io = 1;  // every read() and write() reaches the board as it was made
    fi->keep_cache = 0;
    fi->noflush = 1;  // attributes act at each write; a close has nothing to hand over
    fi->nonseekable = std::strcmp(path, "/i2c-0") == 0 ? 1 : 0;
    return 0;
}

int fs_create(const char* path, mode_t /*mode*/, fuse_file_info* /*fi*/) {
    return board().create(path);
}

int fs_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return board().read(fi->fh, buffer, size, offset);
}

int fs_write(const char* /*path*/, const char* buffer, size_t size, off_t offset,
             fuse_file_info* fi) {
    return board().write(fi->fh, buffer, size, offset);
}

int fs_truncate(const char* path, off_t /*size*/, fuse_file_info* /*fi*/) {
    return board().truncate(path);
}

int fs_release(const char* /*path*/, fuse_file_info* fi) {
    board().release(fi->fh);
    return 0;
}

int fs_ioctl(const char* /*path*/, unsigned int request, void* argument, fuse_file_info* fi,
             unsigned int flags, void* /*data*/) {
    if ((flags & FUSE_IOCTL_DIR) != 0) {
        return -ENOTTY;
    }
    return board().ioctl(fi->fh, request, reinterpret_cast<uintptr_t>(argument));
}

// Modes, owners and times of board files are fixed, as sysfs attributes' are to a user.
int fs_refuse(const char* /*path*/, mode_t /*mode*/, fuse_file_info* /*fi*/) {
    return -EPERM;
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.release = fs_release;
    ops.ioctl = fs_ioctl;
    ops.chmod = fs_refuse;
    return ops;
}

}  // namespace

struct FuseServer::State {
    fuse* session = nullptr;
    std::thread loop;
};

bool FuseServer::start(Board& board_to_serve, const std::string& mountpoint, std::string& error) {
    static const fuse_operations kOperations = make_operations();
    const char* argv[] = {"simboard", "-o", "fsname=simboard,subtype=simboard"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    state_ = new State;
    state_->session = fuse_new(&args, &kOperations, sizeof(kOperations), &board_to_serve);
    fuse_opt_free_args(&args);
    if (state_->session == nullptr) {
        error = "cannot start the FUSE session";
        return false;
    }
    if (fuse_mount(state_->session, mountpoint.c_str()) != 0) {
        error = "cannot mount the board at " + mountpoint + " (is /dev/fuse there?)";
        return false;
    }
    fuse* session = state_->session;
    state_->loop = std::thread([session] { fuse_loop(session); });
    return true;
}

FuseServer::~FuseServer() {
    // The serving thread ends with the process; the mounts die with the namespace.
    if (state_ != nullptr && state_->loop.joinable()) {
        state_->loop.detach();
    }
}

}  // namespace simboard
