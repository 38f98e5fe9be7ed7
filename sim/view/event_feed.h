// SPDX-License-Identifier: MIT
// One kind of the live view's news (log entries, program output, waveform pieces) kept as the
// server-sent events every page is sent: each entry is framed once, when it comes, and every
// page's stream is written from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace simboard {

// Entries in arrival order, numbered from 0; beyond a count or a size (of the entries' texts)
// the oldest are dropped. The events are appended to chunks of fixed room; bytes once written
// in a chunk never change, so that a reader sends them without the lock while new entries go
// in behind them.
class EventFeed {
  public:
    struct Chunk;
    // Bytes [from, to) of one chunk: whole events, to be sent as they are.
    struct Piece {
        std::shared_ptr<const Chunk> chunk;
        size_t from = 0;
        size_t to = 0;
        std::string_view text() const;
    };

    // Events "event: KIND\ndata: TEXT\n\n".
    EventFeed(std::string_view kind, size_t max_entries, size_t max_bytes);
    ~EventFeed();
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    // Adds an entry: one line of text.
    void push(std::string_view text);

    // The events of the entries from `cursor` on, while fewer than `budget` bytes are taken
    // (at least one entry when there is any), appended to `pieces`. The cursor moves past
    // them and the budget down by their size; dropped entries are skipped.
    void read(uint64_t& cursor, size_t& budget, std::vector<Piece>& pieces) const;

    // The number of the next entry to come.
    uint64_t end() const;

    // The room of a chunk; an entry bigger than that has a chunk of its own.
    static constexpr size_t kChunkRoom = 32 * 1024;

  private:
    void drop_oldest();

    std::string head_;  // "event: KIND\ndata: "
    size_t max_entries_;
    size_t max_bytes_;
    mutable std::mutex mutex_;                   // guards what follows
    std::deque<std::shared_ptr<Chunk>> chunks_;  // the last one takes new entries
    uint64_t first_ = 0;                         // the oldest entry kept
    uint64_t end_ = 0;
    size_t bytes_ = 0;  // of the texts kept
};

}  // namespace simboard
