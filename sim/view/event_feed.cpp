// SPDX-License-Identifier: MIT
#include "event_feed.h"

#include <algorithm>
#include <cstring>

namespace simboard {

struct EventFeed::Chunk {
    Chunk(uint64_t first_entry, size_t room_bytes)
        : first(first_entry), room(room_bytes), data(new char[room_bytes]) {}

    const uint64_t first;  // the number of its first entry
    const size_t room;
    const std::unique_ptr<char[]> data;
    // Under the feed's lock: the bytes written, and where each entry's event ends.
    size_t size = 0;
    std::vector<size_t> ends;
};

std::string_view EventFeed::Piece::text() const {
    return {chunk->data.get() + from, to - from};
}

EventFeed::EventFeed(std::string_view kind, size_t max_entries, size_t max_bytes)
    : head_("event: " + std::string(kind) + "\ndata: "),
      max_entries_(std::max<size_t>(max_entries, 1)),
      max_bytes_(max_bytes) {}

EventFeed::~EventFeed() = default;

void EventFeed::push(std::string_view text) {
    size_t event = head_.size() + text.size() + 2;
    std::lock_guard lock(mutex_);
    if (chunks_.empty() || chunks_.back()->size + event > chunks_.back()->room) {
        chunks_.push_back(std::make_shared<Chunk>(end_, std::max(kChunkRoom, event)));
    }
    Chunk& open = *chunks_.back();
    char* at = open.data.get() + open.size;
    std::memcpy(at, head_.data(), head_.size());
    at += head_.size();
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    at[0] = '\n';
    at[1] = '\n';
    open.size += event;
    open.ends.push_back(open.size);
    ++end_;
    bytes_ += text.size();
    while (end_ - first_ > max_entries_ || (bytes_ > max_bytes_ && end_ - first_ > 1)) {
        drop_oldest();
    }
}

void EventFeed::drop_oldest() {
    const Chunk& oldest = *chunks_.front();
    size_t index = first_ - oldest.first;
    size_t event = oldest.ends[index] - (index == 0 ? 0 : oldest.ends[index - 1]);
    bytes_ -= event - head_.size() - 2;
    ++first_;
    if (index + 1 == oldest.ends.size() && chunks_.size() > 1) {
        chunks_.pop_front();  // a page sending from it keeps it until it is done
    }
}

void EventFeed::read(uint64_t& cursor, size_t& budget, std::vector<Piece>& pieces) const {
    size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        cursor = std::max(cursor, first_);
        if (cursor >= end_) {
            return;
        }
        // The chunk that holds the entry at the cursor: the last one that starts at or before it.
        auto chunk = std::upper_bound(
            chunks_.begin(), chunks_.end(), cursor,
            [](uint64_t number, const std::shared_ptr<Chunk>& c) { return number < c->first; });
        for (--chunk; chunk != chunks_.end() && taken < budget; ++chunk) {
            const Chunk& c = **chunk;
            size_t index = cursor - c.first;
            size_t from = index == 0 ? 0 : c.ends[index - 1];
            // Entries up to the first that reaches the budget, as one entry at a time would.
            auto reaching = std::lower_bound(c.ends.begin() + static_cast<ptrdiff_t>(index),
                                             c.ends.end(), from + (budget - taken));
            size_t last = reaching == c.ends.end() ? c.ends.size() - 1
                                                   : static_cast<size_t>(reaching - c.ends.begin());
            pieces.push_back({*chunk, from, c.ends[last]});
            taken += c.ends[last] - from;
            cursor = c.first + last + 1;
        }
    }
    budget -= std::min(budget, taken);
}

uint64_t EventFeed::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

}  // namespace simboard
