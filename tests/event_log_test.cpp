// SPDX-License-Identifier: MIT
// The event log's text against the JSON library's: every value as it would render it, and
// each entry with its keys in the library's order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/event_log.h"

namespace {

using nlohmann::json;
using simboard::LogFields;
using simboard::LogValue;

// Indent -1 keeps the text on one line and false leaves valid UTF-8 unescaped. The replace handler
// puts U+FFFD where a byte is not UTF-8; the library's default handler would throw on a text such
// as "\xff\xfe bytes" and end the test.
std::string library_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(LogValue, TextsAreWhatTheJsonLibraryWrites) {
    // The control-character entry gives its length, 4, because a plain literal would end at its
    // leading NUL and test an empty string instead.
    const std::vector<std::string> texts = {
        "",
        "/sys/class/gpio/gpio79/value",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("\x00\x01\x1f\x7f", 4),
        "caf\xc3\xa9",     // UTF-8
        "\xff\xfe bytes",  // not UTF-8: replaced
        "\xc3",            // a sequence cut short
        "line\nwith \xe2\x82\xac",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(LogValue(text).text(), library_text(text)) << library_text(text);
    }
}

TEST(LogValue, NumbersFlagsAndBytesAreWhatTheJsonLibraryWrites) {
    EXPECT_EQ(LogValue(0).text(), library_text(0));
    EXPECT_EQ(LogValue(-79).text(), library_text(-79));
    // The magnitude of this value does not fit in int64_t, so a writer that negates before
    // printing digits would overflow.
    EXPECT_EQ(LogValue(std::numeric_limits<int64_t>::min()).text(),
              library_text(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(LogValue(std::numeric_limits<uint64_t>::max()).text(),
              library_text(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(LogValue(uint8_t{200}).text(), library_text(uint8_t{200}));
    EXPECT_EQ(LogValue(true).text(), library_text(true));
    EXPECT_EQ(LogValue(false).text(), library_text(false));
    const std::vector<uint8_t> bytes = {0, 0x40, 0xff};
    // The library turns a byte vector into an array of numbers, here [0,64,255], not into a
    // string.
    EXPECT_EQ(LogValue(bytes).text(), library_text(bytes));
    EXPECT_EQ(LogValue(std::vector<uint8_t>{}).text(), library_text(std::vector<uint8_t>{}));
}

TEST(LogFields, KeysComeInTheLibrarysOrderAndALaterValueReplaces) {
    LogFields fields{{"t_ns", 5}, {"op", "write"}, {"path", "/sys/class/gpio/export"}};
    fields.set("bytes", "79\n");
    fields.set("line", 79);
    fields.set("errno", "EBUSY");
    fields.set("line", 80);
    // The library's default object sorts its keys, so the text starts with bytes and errno
    // whatever the order of insertion, and line appears once, as 80.
    const json expected = {{"t_ns", 5},       {"op", "write"}, {"path", "/sys/class/gpio/export"},
                           {"bytes", "79\n"}, {"line", 80},    {"errno", "EBUSY"}};
    EXPECT_EQ(fields.text(), library_text(expected));
    EXPECT_EQ(LogFields{}.text(), "{}");
    EXPECT_TRUE(LogFields{}.empty());
}

}  // namespace
