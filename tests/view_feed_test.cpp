// SPDX-License-Identifier: MIT
// The live view's feeds: what a page that follows from a cursor is sent, in pieces of a
// budget, while entries come in and the oldest are dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "view/event_feed.h"

namespace {

using simboard::EventFeed;

// Entry n's text: a number padded to a width, so that many fill several chunks.
std::string entry(uint64_t n, size_t width = 100) {
    std::string text = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    text.append(width > text.size() + 2 ? width - text.size() - 2 : 0, 'x');
    return text + "\"}";
}

std::string event(uint64_t n, size_t width = 100) {
    return "event: log\ndata: " + entry(n, width) + "\n\n";
}

std::string events(uint64_t from, uint64_t to, size_t width = 100) {
    std::string text;
    for (uint64_t n = from; n < to; ++n) {
        text += event(n, width);
    }
    return text;
}

// One read, as the text a page is sent.
std::string read(const EventFeed& feed, uint64_t& cursor, size_t& budget) {
    std::vector<EventFeed::Piece> pieces;
    feed.read(cursor, budget, pieces);
    std::string text;
    for (const EventFeed::Piece& piece : pieces) {
        text += piece.text();
    }
    return text;
}

constexpr uint64_t kMany = 2000;  // about seven chunks of 100-byte entries

TEST(ViewFeed, PageFromACursorIsSentExactlyTheEntriesAfterIt) {
    EventFeed feed("log", 100000, 64 << 20);
    for (uint64_t n = 0; n < kMany; ++n) {
        feed.push(entry(n));
    }
    ASSERT_EQ(feed.end(), kMany);
    size_t per_chunk = EventFeed::kChunkRoom / event(0).size();
    // A new page, a cursor within a chunk, on either side of a chunk's end, the last entry,
    // the end, and a cursor of a page that read nothing yet beyond it.
    for (uint64_t from : {uint64_t{0}, uint64_t{1}, per_chunk / 2, per_chunk - 1, per_chunk,
                          per_chunk + 1, 3 * per_chunk + 7, kMany - 1, kMany}) {
        uint64_t cursor = from;
        size_t budget = 64 << 20;
        EXPECT_EQ(read(feed, cursor, budget), events(from, kMany)) << "from " << from;
        EXPECT_EQ(cursor, kMany) << "from " << from;
        EXPECT_EQ(budget, (64 << 20) - events(from, kMany).size()) << "from " << from;
    }
}

TEST(ViewFeed, BudgetCutsAtTheFirstEntryThatReachesIt) {
    EventFeed feed("log", 100000, 64 << 20);
    for (uint64_t n = 0; n < kMany; ++n) {
        feed.push(entry(n));
    }
    size_t size = event(0).size();  // every entry's event has this size
    // Budgets that end inside an entry, on an entry's end, beyond a chunk, and of one byte.
    for (size_t budget_each :
         {size_t{1}, size, size + 1, 10 * size - 3, size_t{50000}, size_t{200000}}) {
        uint64_t cursor = 5;
        std::string sent;
        while (cursor < kMany) {
            size_t budget = budget_each;
            uint64_t before = cursor;
            std::string text = read(feed, cursor, budget);
            uint64_t expected = std::min<uint64_t>(kMany - before, (budget_each + size - 1) / size);
            ASSERT_EQ(cursor - before, expected) << "budget " << budget_each;
            EXPECT_EQ(budget, budget_each - std::min(budget_each, text.size()));
            sent += text;
        }
        EXPECT_EQ(sent, events(5, kMany)) << "budget " << budget_each;
    }
}

TEST(ViewFeed, OldestEntriesBeyondTheCountOrTheSizeAreSkipped) {
    struct Case {
        size_t max_entries;
        size_t max_bytes;
        uint64_t pushed;
        size_t width;
        uint64_t kept;
    };
    size_t room = EventFeed::kChunkRoom;
    for (const Case& c : {
             Case{10, 1 << 20, 25, 100, 10},              // by count
             Case{100000, 1000, 2000, 100, 10},           // by size: ten texts of 100 bytes
             Case{100000, 1000, 2000, 90, 11},            // the twelfth would pass the size
             Case{3, 1 << 20, 3, 100, 3},                 // up to the count, all kept
             Case{100000, 10, 5, 100, 1},                 // an entry bigger than the size alone
             Case{100000, 1 << 20, 3, 2 * room, 3},       // entries bigger than a chunk
             Case{1000, 1 << 20, 1000 + 400, 100, 1000},  // the oldest dropped within a chunk
         }) {
        EventFeed feed("log", c.max_entries, c.max_bytes);
        for (uint64_t n = 0; n < c.pushed; ++n) {
            feed.push(entry(n, c.width));
        }
        uint64_t cursor = 0;
        size_t budget = 64 << 20;
        EXPECT_EQ(read(feed, cursor, budget), events(c.pushed - c.kept, c.pushed, c.width))
            << c.max_entries << " entries, " << c.max_bytes << " bytes, width " << c.width;
        EXPECT_EQ(cursor, c.pushed);
        EXPECT_EQ(feed.end(), c.pushed);
    }
}

TEST(ViewFeed, PiecesTakenStayWholeWhileTheirEntriesAreDropped) {
    EventFeed feed("output", 100, 1 << 20);
    for (uint64_t n = 0; n < 100; ++n) {
        feed.push(entry(n));
    }
    uint64_t cursor = 0;
    size_t budget = 64 << 20;
    std::vector<EventFeed::Piece> pieces;
    feed.read(cursor, budget, pieces);
    for (uint64_t n = 100; n < 100 + 10 * kMany; ++n) {
        feed.push(entry(n));
    }
    std::string text;
    for (const EventFeed::Piece& piece : pieces) {
        text += piece.text();
    }
    std::string expected;
    for (uint64_t n = 0; n < 100; ++n) {
        expected += "event: output\ndata: " + entry(n) + "\n\n";
    }
    EXPECT_EQ(text, expected);
}

TEST(ViewFeed, PageThatFollowsWhileEntriesComeMissesNoneAndRepeatsNone) {
    EventFeed feed("log", 100000, 64 << 20);
    constexpr uint64_t kPushed = 20000;
    std::thread board([&feed] {
        for (uint64_t n = 0; n < kPushed; ++n) {
            feed.push(entry(n));
        }
    });
    uint64_t cursor = 0;
    std::string sent;
    while (cursor < kPushed) {
        size_t budget = 4096;
        sent += read(feed, cursor, budget);
    }
    board.join();
    EXPECT_EQ(sent, events(0, kPushed));
}

}  // namespace
