// SPDX-License-Identifier: MIT
#include "node_ops.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "line_requests.h"
#include "poll_waits.h"
#include "sysfs_attributes.h"

namespace simboard {
namespace {

constexpr off_t kAttributeSize = 4096;  // what sysfs shows as every attribute's size

mode_t write_bits(bool writes_allowed) {
    return writes_allowed ? 0200 : 0;
}

// stat

void stat_dir(const Located& /*where*/, bool /*writes_allowed*/, struct stat* st) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
}

void stat_link(const Located& where, bool /*writes_allowed*/, struct stat* st) {
    st->st_mode = S_IFLNK | 0777;
    st->st_size = static_cast<off_t>(where.text.size());
}

void stat_driver_core(const Located& where, bool writes_allowed, struct stat* st) {
    st->st_mode = S_IFREG | 0444 | (where.writable ? write_bits(writes_allowed) : 0);
    st->st_size = kAttributeSize;
}

void stat_write_only(const Located& /*where*/, bool writes_allowed, struct stat* st) {
    st->st_mode = S_IFREG | write_bits(writes_allowed);
    st->st_size = kAttributeSize;
}

void stat_read_only(const Located& /*where*/, bool /*writes_allowed*/, struct stat* st) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = kAttributeSize;
}

void stat_read_write(const Located& /*where*/, bool writes_allowed, struct stat* st) {
    st->st_mode = S_IFREG | 0444 | write_bits(writes_allowed);
    st->st_size = kAttributeSize;
}

void stat_i2c_dev(const Located& /*where*/, bool writes_allowed, struct stat* st) {
    st->st_mode = S_IFREG | 0440 | (writes_allowed ? 0220 : 0);
}

// open: the access each kind allows, as the VFS and kernfs check it

int open_dir(const Located& /*where*/, bool /*reading*/, bool /*writing*/) {
    return -EISDIR;
}

int open_link(const Located& /*where*/, bool /*reading*/, bool /*writing*/) {
    return -ELOOP;
}

// Attributes without a show (export, unexport): sysfs refuses to open them for reading.
int open_write_only(const Located& /*where*/, bool reading, bool /*writing*/) {
    return reading ? -EACCES : 0;
}

int open_read_only(const Located& /*where*/, bool /*reading*/, bool writing) {
    return writing ? -EACCES : 0;
}

int open_driver_core(const Located& where, bool /*reading*/, bool writing) {
    return writing && !where.writable ? -EACCES : 0;
}

int open_any(const Located& /*where*/, bool /*reading*/, bool /*writing*/) {
    return 0;
}

// The attribute files: a show makes the text a read serves, a store takes a write.

using Show = int (*)(NodeScope& scope, OpenFile& file, std::string& text, LogEntry& entry);
using Store = int (*)(NodeScope& scope, OpenFile& file, std::string_view text, LogEntry& entry);

int show_none(NodeScope& /*scope*/, OpenFile& /*file*/, std::string& /*text*/,
              LogEntry& /*entry*/) {
    return -EINVAL;
}

int show_driver_core(NodeScope& /*scope*/, OpenFile& file, std::string& text, LogEntry& /*entry*/) {
    if (int rc = driver_core_readable(file.where.attribute); rc < 0) {
        return rc;
    }
    text = file.where.text;
    return 0;
}

int show_chip_attribute(NodeScope& scope, OpenFile& file, std::string& text, LogEntry& /*entry*/) {
    text = file.where.chip_attribute->show(*scope.gpio.chip_at(file.where.line));
    return 0;
}

int show_debugfs_gpio(NodeScope& scope, OpenFile& /*file*/, std::string& text,
                      LogEntry& /*entry*/) {
    text = debugfs_gpio_text(scope.gpio, scope.now);
    return 0;
}

int show_line_attribute(NodeScope& scope, OpenFile& file, std::string& text, LogEntry& entry) {
    int number = file.where.line;
    LineContext context{scope.gpio.line(number), number, scope.gpio.model(number), scope.gpio,
                        scope.now};
    if (int rc = file.where.line_attribute->show(context, text); rc < 0) {
        return rc;
    }
    if (context.level >= 0) {
        entry.set("level", context.level);
        scope.clock.advance(static_cast<uint64_t>(scope.value_read_cost_ns));
    }
    return 0;
}

int store_none(NodeScope& /*scope*/, OpenFile& /*file*/, std::string_view /*text*/,
               LogEntry& /*entry*/) {
    return -EACCES;
}

int store_driver_core_attribute(NodeScope& /*scope*/, OpenFile& file, std::string_view text,
                                LogEntry& /*entry*/) {
    return store_driver_core(file.where.attribute, text);
}

int store_line_attribute(NodeScope& scope, OpenFile& file, std::string_view text,
                         LogEntry& /*entry*/) {
    int number = file.where.line;
    LineContext context{scope.gpio.line(number), number, scope.gpio.model(number), scope.gpio,
                        scope.now};
    return file.where.line_attribute->store(context, text);
}

template <bool kExport>
int store_export_attribute(NodeScope& scope, OpenFile& /*file*/, std::string_view text,
                           LogEntry& entry) {
    int number = -1;
    int rc = scope.requests.export_line(scope.gpio, scope.log, text, kExport, number, scope.now);
    if (number >= 0) {
        entry.set("line", number);
    }
    return rc;
}

// kernfs's read: as seq_file reads, a read that goes on where the descriptor's last one ended
// serves the text made then; any other (from 0, or after an lseek elsewhere) makes it anew.
template <Show kShow>
int kernfs_read(NodeScope& scope, OpenFile& file, char* buffer, size_t size, int64_t offset,
                LogEntry& entry) {
    if (node_ops(file.where.node).of_line) {
        entry.set("line", file.where.line);
        if (stale(file, scope.gpio)) {
            return entry.refuse(ENODEV);
        }
    }
    if (int rc = scope.faults.check(file.path, FaultOp::kRead); rc < 0) {
        return entry.refuse(-rc);
    }
    if (!file.has_snapshot || offset == 0 || offset != file.read_end) {
        // The descriptor has seen the file's changes so far, as kernfs notes at each show.
        file.seen_events = PollWaits::events_of(file, scope.gpio);
        std::string text;
        if (int rc = kShow(scope, file, text, entry); rc < 0) {
            return entry.refuse(-rc);
        }
        file.snapshot = std::move(text);
        file.has_snapshot = true;
    }
    if (offset > 0) {
        entry.set("offset", offset);
    }
    std::string_view text = file.snapshot;
    size_t start = std::min<size_t>(static_cast<size_t>(offset), text.size());
    size_t count = std::min(size, text.size() - start);
    std::memcpy(buffer, text.data() + start, count);
    file.read_end = offset + static_cast<int64_t>(count);
    entry.set("bytes", bytes_text(text.substr(start, count)));
    return entry.taken(static_cast<int>(count));
}

// kernfs's write: each call is one store of the whole buffer, whatever the offset.
template <Store kStore>
int kernfs_write(NodeScope& scope, OpenFile& file, std::string_view text, LogEntry& entry) {
    entry.set("bytes", bytes_text(text));
    if (node_ops(file.where.node).of_line) {
        entry.set("line", file.where.line);
        if (stale(file, scope.gpio)) {
            return entry.refuse(ENODEV);
        }
    }
    if (text.empty()) {
        return entry.taken(0);
    }
    if (int rc = scope.faults.check(file.path, FaultOp::kWrite); rc < 0) {
        return entry.refuse(-rc);
    }
    // kernfs hands a store its bytes with a zero byte after them, and every store reads them
    // as a C string: nothing after a zero byte is seen ("512\0" exports 512).
    if (int rc = kStore(scope, file, text.substr(0, text.find('\0')), entry); rc < 0) {
        return entry.refuse(-rc);
    }
    return entry.taken(static_cast<int>(text.size()));
}

// i2c-dev: each read and write is one message to the selected address, logged by the adapter.

int i2c_dev_read(NodeScope& scope, OpenFile& file, char* buffer, size_t size, int64_t /*offset*/,
                 LogEntry& /*entry*/) {
    return scope.i2c.read(file.i2c, buffer, size, scope.now,
                          scope.faults.check(file.path, FaultOp::kRead), scope.log);
}

int i2c_dev_write(NodeScope& scope, OpenFile& file, std::string_view text, LogEntry& /*entry*/) {
    return scope.i2c.write(file.i2c, text.data(), text.size(), scope.now,
                           scope.faults.check(file.path, FaultOp::kWrite), scope.log);
}

int i2c_dev_ioctl(NodeScope& scope, OpenFile& file, unsigned int request, uint64_t argument,
                  pid_t caller, LogEntry& entry) {
    return scope.i2c.ioctl(file.i2c, request, argument, caller, scope.now,
                           scope.faults.check(file.path, FaultOp::kIoctl), entry, scope.log);
}

// Directories and links are never opened; their read and write are there for the table.
constexpr NodeOps kDirOps{
    stat_dir, open_dir, kernfs_read<show_none>, kernfs_write<store_none>, nullptr, false, false};
constexpr NodeOps kLinkOps{
    stat_link, open_link, kernfs_read<show_none>, kernfs_write<store_none>, nullptr, false, false};
constexpr NodeOps kDriverCoreOps{stat_driver_core,
                                 open_driver_core,
                                 kernfs_read<show_driver_core>,
                                 kernfs_write<store_driver_core_attribute>,
                                 nullptr,
                                 true,
                                 false};
constexpr NodeOps kExportOps{stat_write_only,
                             open_write_only,
                             kernfs_read<show_none>,
                             kernfs_write<store_export_attribute<true>>,
                             nullptr,
                             true,
                             false};
constexpr NodeOps kUnexportOps{stat_write_only,
                               open_write_only,
                               kernfs_read<show_none>,
                               kernfs_write<store_export_attribute<false>>,
                               nullptr,
                               true,
                               false};
constexpr NodeOps kChipAttributeOps{stat_read_only,
                                    open_read_only,
                                    kernfs_read<show_chip_attribute>,
                                    kernfs_write<store_none>,
                                    nullptr,
                                    true,
                                    false};
constexpr NodeOps kLineAttributeOps{stat_read_write,
                                    open_any,
                                    kernfs_read<show_line_attribute>,
                                    kernfs_write<store_line_attribute>,
                                    nullptr,
                                    true,
                                    true};
constexpr NodeOps kDebugGpioOps{stat_read_only,
                                open_read_only,
                                kernfs_read<show_debugfs_gpio>,
                                kernfs_write<store_none>,
                                nullptr,
                                true,
                                false};
// i2c-dev has no poll of its own: the node is always ready.
constexpr NodeOps kI2cDevOps{stat_i2c_dev,  open_any, i2c_dev_read, i2c_dev_write,
                             i2c_dev_ioctl, false,    false};

}  // namespace

const NodeOps& node_ops(Node node) {
    switch (node) {
        case Node::kDir:
            return kDirOps;
        case Node::kLink:
            return kLinkOps;
        case Node::kText:
            return kDriverCoreOps;
        case Node::kExport:
            return kExportOps;
        case Node::kUnexport:
            return kUnexportOps;
        case Node::kChipAttr:
            return kChipAttributeOps;
        case Node::kLineAttr:
            return kLineAttributeOps;
        case Node::kI2c:
            return kI2cDevOps;
        case Node::kDebugGpio:
            return kDebugGpioOps;
    }
    return kDirOps;
}

bool stale(const OpenFile& file, const GpioLines& gpio) {
    if (!node_ops(file.where.node).of_line) {
        return false;
    }
    const Line* line = gpio.find(file.where.line);
    return line == nullptr || !line->exported || line->generation != file.generation;
}

}  // namespace simboard
