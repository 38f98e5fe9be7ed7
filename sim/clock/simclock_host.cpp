// SPDX-License-Identifier: MIT
#include "simclock_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace simclock {
namespace {

// The seconds are widened before the multiplication, which would overflow a 32-bit time_t: 2 s and
// 5 ns give 2'000'000'005.
std::int64_t real_clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Must be called straight after the failing call, before a close or munmap can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The file must already hold kFileSize bytes, since touching a page past its end raises SIGBUS:
// initialise() allocates them and attach() checks the size. The mapping outlives fd, which the
// callers close, and whoever receives it must unmap kFileSize bytes.
SharedClock* map_file(int fd, std::error_code& error) {
    void* mapping = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        error = last_error();
        return nullptr;
    }
    return static_cast<SharedClock*>(mapping);
}

// Fills a fresh file; the magic goes last so that no reader sees a half-made clock.
SharedClock* initialise(int fd, std::uint64_t read_step_ns, std::error_code& error) {
    // Cutting the file to nothing first makes every byte read as zero after the allocation. The
    // pacing fields, which are not set below, rely on this when a file is reused.
    if (ftruncate(fd, 0) != 0) {
        error = last_error();
        return nullptr;
    }
    // The blocks are reserved now: a sparse file on a full file system would fail at the
    // first store through the mapping, with SIGBUS in whichever process made it.
    if (const int failure = posix_fallocate(fd, 0, static_cast<off_t>(kFileSize)); failure != 0) {
        // posix_fallocate returns the error number and does not set errno, so last_error() would
        // report the wrong thing.
        error = {failure, std::generic_category()};
        return nullptr;
    }
    SharedClock* clock = map_file(fd, error);
    if (clock == nullptr) {
        return nullptr;
    }
    clock->version = kLayoutVersion;
    clock->layout_size = sizeof(SharedClock);
    clock->realtime_base_ns = real_clock_ns(CLOCK_REALTIME);
    clock->monotonic_base_ns = real_clock_ns(CLOCK_MONOTONIC);
    // Relaxed stores are enough here: the release store of the magic publishes them together with
    // the plain fields above.
    clock->read_step_ns.store(read_step_ns, std::memory_order_relaxed);
    clock->elapsed_ns.store(0, std::memory_order_relaxed);
    clock->clock_reads.store(0, std::memory_order_relaxed);
    clock->sleeps.store(0, std::memory_order_relaxed);
    clock->next_wake_ns.store(kNoWake, std::memory_order_relaxed);
    clock->magic.store(kMagic, std::memory_order_release);
    return clock;
}

// Letters and digits for a name, as mkstemp picks them.
std::string random_letters(size_t count) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string letters(count, 'X');
    unsigned char bytes[32];
    // On failure the name stays all X. That is still usable, because linkat in create_temporary()
    // refuses a name already taken; uniqueness does not rest on the random bytes.
    if (count > sizeof bytes || getrandom(bytes, count, 0) != static_cast<ssize_t>(count)) {
        return letters;
    }
    for (size_t i = 0; i < count; ++i) {
        // The remainder maps a byte onto the 62 characters: 200 % 62 is 14, the letter O.
        letters[i] = kLetters[bytes[i] % kLetters.size()];
    }
    return letters;
}

}  // namespace

std::unique_ptr<VirtualClock> VirtualClock::create(const std::string& path,
                                                   std::uint64_t read_step_ns,
                                                   std::error_code& error) {
    // An existing file is opened as it is, without O_EXCL, and initialise() then empties it, so
    // the path keeps the same inode.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = last_error();
        return nullptr;
    }
    SharedClock* clock = initialise(fd, read_step_ns, error);
    close(fd);
    if (clock == nullptr) {
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<VirtualClock>(new VirtualClock(path, clock, false));
}

std::unique_ptr<VirtualClock> VirtualClock::create_temporary(std::uint64_t read_step_ns,
                                                             std::error_code& error,
                                                             const BeforeNaming& before_naming) {
    const char* directory = std::getenv("TMPDIR");
    const std::string folder = (directory != nullptr && directory[0] != '\0') ? directory : "/tmp";
    // Made without a name and filled, then named once `before_naming` knows it; a file system
    // that cannot make such files gets a named one at once.
    std::string path;
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // EOPNOTSUPP comes from a file system without unnamed files, EISDIR from a kernel that does
    // not know O_TMPFILE. Other errors, such as a missing folder, end the call.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        path = folder + "/simclock-XXXXXX";
        // mkostemp writes the chosen letters over the six X in path itself.
        fd = mkostemp(path.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        error = last_error();
        return nullptr;
    }
    SharedClock* clock = initialise(fd, read_step_ns, error);
    // Device and inode stay the same when linkat names the file later, so they identify it under
    // its final name. The link count does not: it is still 0 here for an unnamed file.
    struct stat identity {};
    if (clock != nullptr && fstat(fd, &identity) != 0) {
        error = last_error();
        munmap(clock, kFileSize);
        clock = nullptr;
    }
    if (clock != nullptr && !path.empty() && before_naming) {
        before_naming(path, identity);
    }
    // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW needs no special capability, but fd
    // must stay open until the loop is done.
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    // Ends when a name is taken or clock becomes null. Only EEXIST leads to another try, up to 101
    // in all. before_naming hears of each name before it is tried, including names that turn out
    // to belong to another file, so its receiver must compare the identity before removing
    // anything.
    for (int attempt = 0; clock != nullptr && path.empty(); ++attempt) {
        const std::string name = folder + "/simclock-" + random_letters(6);
        if (before_naming) {
            before_naming(name, identity);
        }
        if (linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            path = name;
        } else if (errno != EEXIST || attempt == 100) {
            error = last_error();
            munmap(clock, kFileSize);
            clock = nullptr;
        }
    }
    close(fd);
    if (clock == nullptr) {
        // A path is set at this point only if mkostemp made a named file. An unnamed one
        // disappears by itself with its last descriptor and mapping.
        if (!path.empty()) {
            unlink(path.c_str());
        }
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<VirtualClock>(new VirtualClock(path, clock, true));
}

std::unique_ptr<VirtualClock> VirtualClock::attach(const std::string& path,
                                                   std::error_code& error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return nullptr;
    }
    struct stat status {};
    SharedClock* clock = nullptr;
    if (fstat(fd, &status) != 0) {
        error = last_error();
    } else if (status.st_size < static_cast<off_t>(kFileSize)) {
        // Checked before mapping, because reading the magic of a shorter file could raise SIGBUS.
        // A file caught between initialise()'s truncation and its allocation ends here too.
        error = std::make_error_code(std::errc::protocol_error);
    } else {
        clock = map_file(fd, error);
    }
    close(fd);
    if (clock == nullptr) {
        return nullptr;
    }
    // The acquire load pairs with the release store in initialise(): once the magic is seen, the
    // version and the bases are complete. The version is therefore compared second.
    if (clock->magic.load(std::memory_order_acquire) != kMagic ||
        clock->version != kLayoutVersion) {
        munmap(clock, kFileSize);
        error = std::make_error_code(std::errc::protocol_error);
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<VirtualClock>(new VirtualClock(path, clock, false));
}

// Takes over the mapping, which the destructor unmaps. Only create_temporary() passes true for
// removes_file.
VirtualClock::VirtualClock(std::string path, SharedClock* mapping, bool removes_file)
    : path_(std::move(path)), mapping_(mapping), removes_file_(removes_file) {}

// Unlinking removes just the name; a program that still has the file mapped keeps a working clock.
VirtualClock::~VirtualClock() {
    munmap(mapping_, kFileSize);
    if (removes_file_) {
        unlink(path_.c_str());
    }
}

std::uint64_t VirtualClock::now_ns() const {
    return mapping_->elapsed_ns.load(std::memory_order_acquire);
}

void VirtualClock::advance(std::uint64_t ns) {
    advance_board_time(mapping_->elapsed_ns, ns);
}

std::uint64_t VirtualClock::clock_reads() const {
    return mapping_->clock_reads.load(std::memory_order_relaxed);
}

void VirtualClock::set_next_wake(std::uint64_t t_ns) {
    mapping_->next_wake_ns.store(t_ns, std::memory_order_release);
}

std::uint64_t VirtualClock::sleeps() const {
    return mapping_->sleeps.load(std::memory_order_relaxed);
}

std::uint64_t VirtualClock::read_step_ns() const {
    return mapping_->read_step_ns.load(std::memory_order_relaxed);
}

void VirtualClock::set_read_step_ns(std::uint64_t ns) {
    mapping_->read_step_ns.store(ns, std::memory_order_relaxed);
}

std::int64_t VirtualClock::realtime_base_ns() const {
    return mapping_->realtime_base_ns;
}

std::int64_t VirtualClock::monotonic_base_ns() const {
    return mapping_->monotonic_base_ns;
}

// The sequence is odd while fields are being rewritten and even otherwise, for example 4, 5, then
// 6, so a reader can tell a mixed set from a whole one. The mutex orders the threads using this
// object only, so the pacing of one file should be changed through one VirtualClock.
template <typename Change>
void VirtualClock::change_pace(Change change) {
    const std::lock_guard lock(pace_mutex_);
    mapping_->pace_sequence.fetch_add(1, std::memory_order_acq_rel);
    change(*mapping_);
    mapping_->pace_sequence.fetch_add(1, std::memory_order_release);
}

void VirtualClock::set_speed(double speed) {
    // Speed is kept in thousandths, rounded to the nearest: 1.5 becomes 1500, and 0.0004 becomes
    // 0, which means no pacing. Negative values and NaN fail the comparison and also give 0.
    const auto milli = static_cast<std::uint64_t>(speed > 0 ? speed * 1000 + 0.5 : 0);
    change_pace([milli](SharedClock& clock) {
        // The two anchors tie this real moment to the present board time, so the new speed does
        // not apply to time already past. With 10 s elapsed and speed 2, three real seconds later
        // the pace stands at 16 s.
        clock.pace_anchor_real_ns.store(real_clock_ns(CLOCK_MONOTONIC), std::memory_order_release);
        clock.pace_anchor_elapsed_ns.store(clock.elapsed_ns.load(std::memory_order_acquire),
                                           std::memory_order_release);
        clock.pace_speed_milli.store(milli, std::memory_order_release);
    });
}

void VirtualClock::pause() {
    change_pace([](SharedClock& clock) {
        // A second pause must not move the limit, or it would cut short a step still running:
        // paused at 5 s and stepped by 2 s, the limit stays 7 s even if pause() comes again at 6
        // s.
        if (clock.pace_paused.load(std::memory_order_acquire) == 0) {
            clock.pace_limit_ns.store(clock.elapsed_ns.load(std::memory_order_acquire),
                                      std::memory_order_release);
            clock.pace_paused.store(1, std::memory_order_release);
        }
    });
}

// Anchors afresh before clearing the flag. With the old anchor, a minute spent paused would count
// as real time passed, and board time could leap ahead to catch up.
void VirtualClock::resume() {
    change_pace([](SharedClock& clock) {
        clock.pace_anchor_real_ns.store(real_clock_ns(CLOCK_MONOTONIC), std::memory_order_release);
        clock.pace_anchor_elapsed_ns.store(clock.elapsed_ns.load(std::memory_order_acquire),
                                           std::memory_order_release);
        clock.pace_paused.store(0, std::memory_order_release);
    });
}

// Does nothing unless paused. Steps add up from the limit: at limit 5 s, two steps of 2 s give 9 s
// even if the programs have not moved yet. Board time may also be past the limit, since advance()
// does not consult it; then the step counts from now, so 8 s elapsed gives 10 s, not 7 s.
void VirtualClock::step(std::uint64_t ns) {
    change_pace([ns](SharedClock& clock) {
        if (clock.pace_paused.load(std::memory_order_acquire) != 0) {
            const std::uint64_t limit = clock.pace_limit_ns.load(std::memory_order_acquire);
            const std::uint64_t now = clock.elapsed_ns.load(std::memory_order_acquire);
            clock.pace_limit_ns.store((limit > now ? limit : now) + ns, std::memory_order_release);
        }
    });
}

Pace VirtualClock::pace() const {
    return read_pace(*mapping_);
}

RealClock::RealClock()
    : start_ns_(real_clock_ns(CLOCK_MONOTONIC)),
      realtime_start_ns_(real_clock_ns(CLOCK_REALTIME)) {}

std::uint64_t RealClock::now_ns() const {
    // CLOCK_MONOTONIC never runs backwards, so the difference is not negative and the cast keeps
    // its value.
    return static_cast<std::uint64_t>(real_clock_ns(CLOCK_MONOTONIC) - start_ns_);
}

void RealClock::advance(std::uint64_t /*ns*/) {}

std::uint64_t RealClock::clock_reads() const {
    return 0;
}

std::string find_preload_library() {
    std::error_code error;
    // The link gives the executable's own path, so the search does not depend on the working
    // directory or on how the program was started.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::filesystem::path folder = executable.parent_path();
    // The installed library folder relative to the installed program folder, from the build.
    const std::filesystem::path candidates[] = {
        folder / kPreloadLibraryName,
        folder / "clock" / kPreloadLibraryName,
        folder / SIMCLOCK_INSTALLED_LIBRARY_FROM_PROGRAM / kPreloadLibraryName,
    };
    // The first regular file wins, so a library beside the program goes before the installed one.
    // A missing candidate just moves the search on.
    for (const std::filesystem::path& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, error)) {
            return std::filesystem::weakly_canonical(candidate, error).string();
        }
    }
    return {};
}

std::string preload_library() {
    const char* chosen = std::getenv(kPreloadEnv);
    // The chosen value is returned unchecked; only the search makes sure that a file exists.
    if (chosen != nullptr && chosen[0] != '\0') {
        return chosen;
    }
    return find_preload_library();
}

std::vector<std::string> clock_environment(const char* const* environment,
                                           const std::string& preload_library,
                                           const std::string& clock_file,
                                           const std::string& log_file) {
    constexpr std::string_view kPreload = "LD_PRELOAD=";
    // The prefixes include the equals sign, so a longer variable name that merely begins the same
    // way is not taken for this one.
    const std::string file_prefix = std::string(kFileEnv) + "=";
    const std::string log_prefix = std::string(kLogEnv) + "=";
    std::string preload = preload_library;
    std::vector<std::string> result;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with(kPreload)) {
            // Libraries already preloaded keep their place in front (a sanitizer runtime must).
            const std::string_view existing = variable.substr(kPreload.size());
            // With LD_PRELOAD=a.so and the library b.so the result is a.so:b.so. An empty value
            // adds nothing, which avoids a stray leading colon.
            if (!existing.empty()) {
                preload = std::string(existing) + ":" + preload_library;
            }
        } else if (!variable.starts_with(file_prefix) && !variable.starts_with(log_prefix) &&
                   !variable.starts_with(std::string(kFileFdEnv) + "=") &&
                   !variable.starts_with(std::string(kLogFdEnv) + "=")) {
            // Everything else is copied in its order. The clock's own variables, including the two
            // descriptor ones, are left out so that values from an enclosing run do not reach the
            // command.
            result.emplace_back(variable);
        }
    }
    // Added after the loop, so they are present even when environment is null or had no such
    // entries.
    result.push_back(std::string(kPreload) + preload);
    result.push_back(file_prefix + clock_file);
    if (!log_file.empty()) {
        result.push_back(log_prefix + log_file);
    }
    return result;
}

}  // namespace simclock
