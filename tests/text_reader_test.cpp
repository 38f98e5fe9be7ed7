// SPDX-License-Identifier: MIT
// myAnalogRead on real files: the result and the line it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "iic_common_temperature.h"

namespace {

// A temporary file holding a text, open for reading, removed when done.
class TextFile {
  public:
    explicit TextFile(std::string_view text) {
        // mkstemp replaces the X's in place, so the path has to be a writable string, and it then
        // holds the real name that unlink needs.
        std::string path = testing::TempDir() + "text_reader_XXXXXX";
        fd_ = mkstemp(path.data());
        EXPECT_GE(fd_, 0) << "cannot create a temporary file";
        // With the name gone, the open descriptor alone keeps the file alive, so closing it frees
        // the file even if a test stops early.
        unlink(path.c_str());
        // The write leaves the file offset at the end of the text; a reader has to seek back to
        // the start to see it.
        EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A copy would close the same descriptor a second time.
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    ~TextFile() { close(fd_); }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Reading {
    int result;
    std::string printed;
};

// Runs one myAnalogRead with standard output sent to a temporary file.
Reading read_capturing_stdout(int fd) {
    // Text already buffered has to leave for the real standard output first, or it would end up in
    // the capture.
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    const int saved_stdout = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);

    Reading reading{myAnalogRead(fd), {}};

    // The printed line may still sit in the stdio buffer; it has to be flushed while the
    // descriptor still leads to the capture, or the reading would come back without it.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    // dup2 made both descriptors share one file offset, which now stands after the printed text.
    std::rewind(capture);
    char chunk[256];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, capture)) > 0) {
        reading.printed.append(chunk, count);
    }
    std::fclose(capture);
    return reading;
}

// "YES", then filler that ends exactly at byte 4095 with the given tail.
std::string text_ending_at_4095(std::string_view tail) {
    std::string text = "YES\n";
    // For "t=5000" this adds 4095 - 4 - 6 = 4085 spaces. A tail longer than 4091 bytes would make
    // the unsigned subtraction wrap.
    text.append(4095 - text.size() - tail.size(), ' ');
    text.append(tail);
    return text;
}

struct Case {
    const char* name;
    std::string text;
    int result;
    const char* printed;
};

// googletest finds this overload by the argument's type and shows the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class TextReader : public testing::TestWithParam<Case> {};

TEST_P(TextReader, ReturnsReadingAndPrintsItsLine) {
    const Case& c = GetParam();
    const TextFile file(c.text);
    const Reading reading = read_capturing_stdout(file.fd());
    EXPECT_EQ(reading.result, c.result);
    EXPECT_EQ(reading.printed, c.printed);
}

// Results are the number after "t=" divided by 100, halves rounded away from zero: 23062 gives
// 230.62, so 231, and -1250 gives -12.5, so -13. Unsaturated, 2147483750 would give 21474838; held
// at 2147483647 it gives 21474836. A reading of -9998 equals the code for an empty text, so only
// the printed line tells them apart.
const Case kCases[] = {
    {"one_wire_sensor_text",
     "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n72 01 4b 46 7f ff 0e 10 57 t=23062\n", 231,
     "temp is 231\n"},
    {"negative_half_rounds_away_from_zero", "YES t=-1250", -13, "temp is -13\n"},
    {"negative_below_half_rounds_toward_zero", "YES t=-1249", -12, "temp is -12\n"},
    {"positive_below_half_rounds_down", "YES t=49", 0, "temp is 0\n"},
    {"positive_half_rounds_up", "YES t=50", 1, "temp is 1\n"},
    {"small_negative_prints_plain_zero", "YES t=-49", 0, "temp is 0\n"},
    {"negative_half_of_one", "YES t=-50", -1, "temp is -1\n"},
    {"no_digit_reads_zero", "YES t=", 0, "temp is 0\n"},
    {"plus_sign_is_no_sign", "YES t=+2500", 0, "temp is 0\n"},
    {"minus_without_digit_reads_zero", "YES t=-", 0, "temp is 0\n"},
    {"letters_end_the_digit_run", "YES t=12abc", 0, "temp is 0\n"},
    {"digits_after_letters_are_ignored", "YES t=1250x99", 13, "temp is 13\n"},
    {"first_t_equals_counts", "YES t=x t=5000", 0, "temp is 0\n"},
    {"t_equals_before_yes", "t=23062 YES", 231, "temp is 231\n"},
    {"reading_equal_to_an_error_code", "YES t=-999849", -9998, "temp is -9998\n"},
    {"no_yes", "NO t=23062", -9997, "222222222222\n"},
    {"lower_case_yes_is_no_yes", "yes t=23062", -9997, "222222222222\n"},
    {"no_t_equals", "YES\nt 23062", -9996, "33333333333\n"},
    {"empty_text", "", -9998, "111111111111\n"},
    {"last_digit_at_byte_4095", text_ending_at_4095("t=5000"), 50, "temp is 50\n"},
    {"byte_4096_is_not_read", text_ending_at_4095("t=500") + "0", 5, "temp is 5\n"},
    {"t_equals_past_byte_4095", text_ending_at_4095("") + "t=5000", -9996, "33333333333\n"},
    {"largest_int32", "YES t=2147483647", 21474836, "temp is 21474836\n"},
    {"past_int32_saturates", "YES t=2147483750", 21474836, "temp is 21474836\n"},
    {"long_digit_run_saturates", "YES t=99999999999999999999999999", 21474836,
     "temp is 21474836\n"},
    {"long_negative_digit_run_saturates", "YES t=-99999999999999999999999999", -21474836,
     "temp is -21474836\n"},
};

INSTANTIATE_TEST_SUITE_P(Texts, TextReader, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             // The name becomes part of the test's name, so each must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

TEST(TextReaderDescriptor, SecondCallReadsFromTheStartAgain) {
    const TextFile file("YES t=23062\n");
    const Reading first = read_capturing_stdout(file.fd());
    const Reading second = read_capturing_stdout(file.fd());
    EXPECT_EQ(first.result, 231);
    EXPECT_EQ(second.result, 231);
    EXPECT_EQ(second.printed, "temp is 231\n");
}

// A descriptor that cannot be read gives the same result as an empty text.
TEST(TextReaderDescriptor, ReadErrorIsNothingRead) {
    std::string path = testing::TempDir() + "text_reader_XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // This second open needs the name, so it comes before the unlink; reading from a write-only
    // descriptor then fails.
    const int write_only = open(path.c_str(), O_WRONLY);
    unlink(path.c_str());
    close(fd);
    ASSERT_GE(write_only, 0);
    const Reading reading = read_capturing_stdout(write_only);
    close(write_only);
    EXPECT_EQ(reading.result, -9998);
    EXPECT_EQ(reading.printed, "111111111111\n");
}

// A pipe cannot seek: the failed seek goes unreported and each call reads on from where
// the one before stopped, here the end of the text.
TEST(TextReaderDescriptor, UnseekableDescriptorReadsOnFromWhereItStands) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = "YES t=4200\n";
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Without a writer left, the second read meets the end of the text; with this end open it
    // would block forever.
    close(ends[1]);
    const Reading first = read_capturing_stdout(ends[0]);
    const Reading second = read_capturing_stdout(ends[0]);
    close(ends[0]);
    EXPECT_EQ(first.result, 42);
    EXPECT_EQ(first.printed, "temp is 42\n");
    EXPECT_EQ(second.result, -9998);
    EXPECT_EQ(second.printed, "111111111111\n");
}

TEST(TextReaderDescriptor, LeavesTheDescriptorOpen) {
    const TextFile file("YES t=100\n");
    read_capturing_stdout(file.fd());
    // F_GETFD gives -1 for a closed descriptor, so any other value shows that it is still open.
    EXPECT_NE(fcntl(file.fd(), F_GETFD), -1);
}

}  // namespace
