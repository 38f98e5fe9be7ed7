// SPDX-License-Identifier: MIT
// The board's sysfs GPIO behaviour, driven by plain shell commands and system calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_run.h"

using testing_board::on;
using testing_board::probe_on_board;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

// Runs short programs on a simulated board and compares what they see of its sysfs GPIO tree with
// fixed answers. run_on_board takes a command, here a shell line, while probe_on_board takes steps
// separated by " , " and prints one result line for each, which lines() returns in order. The
// board's starting state comes from scenario text joined from pieces, so a piece must be whole
// tables ending in a newline before the next one follows. Steps of a run depend on the ones before
// them: a line's files exist only once it is exported, by a step or by the scenario. The log, read
// through ops() and writes(), and the waveform dump show what the programs' own output cannot.
const std::string kGpio = "/sys/class/gpio";
// Built from kGpio, so it has to stay below it: constants of one file are initialised in the order
// they are defined.
const std::string kLine = kGpio + "/gpio79";

RunOptions real_clock(const std::string& scenario = "") {
    RunOptions options;
    options.clock = "real";
    options.scenario = scenario;
    return options;
}

// Line 79 exported before the command starts, as an output or as an input held at 1.
const std::string kOutput79 = "[[line]]\nnumber = 79\nexported = true\ndirection = \"out\"\n";
// Gives no direction, and DirectionText reads "in" back after a refused write, so a line without
// the key is an input. The level model keeps it at 1, which sets it apart from kOutput79, which
// reads 0 until something drives it.
const std::string kInput79High =
    "[[line]]\nnumber = 79\nexported = true\nmodel = \"level\"\nlevel = 1\n";

// A board of two chips, one of whose lines cannot raise interrupts.
const std::string kTwoChips =
    "[[chip]]\nbase = 0\nngpio = 16\nlabel = \"low-bank\"\n"
    "[[chip]]\nbase = 64\nngpio = 32\nlabel = \"gpio-64-95\"\nno_edge = [81]\n";

// The order of the commands matters: gpio79 appears only with the export, and its value refuses
// writes until the line is an output. The exit status is that of cat alone, so a failure of an
// earlier echo shows in the output or in the logged writes instead. The logged texts end in a
// newline because echo adds one.
TEST(BoardSysfs, ExportDirectionValueRoundTrip) {
    auto run = run_on_board({"sh", "-c",
                             "echo 79 > /sys/class/gpio/export;"
                             "echo out > /sys/class/gpio/gpio79/direction;"
                             "echo 1 > /sys/class/gpio/gpio79/value;"
                             "cat /sys/class/gpio/gpio79/value"},
                            real_clock());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), std::vector<std::string>{"79\n"});
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/direction"), std::vector<std::string>{"out\n"});
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/value"), std::vector<std::string>{"1\n"});
    // cat reads until it gets nothing more, so the number of reads is left open and only the first
    // is looked at; the assertion keeps that index valid.
    auto reads = run.ops("read", "/sys/class/gpio/gpio79/value");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0]["level"], 1);
}

// What one write of a text to export answers, and whether gpio79 exists after it.
struct ExportCase {
    const char* name;
    const char* text;  // sysprobe escapes
    // What the probe prints after "write ": the number of bytes taken or the name of the errno. An
    // accepted text counts in full, with its newline and whatever follows a zero byte.
    const char* result;
    bool exported;
};

class ExportText : public testing::TestWithParam<ExportCase> {};

// The last step uses the tree as the witness: gpio79/value opens if the write exported the line
// and answers ENOENT if it did not, whatever the write itself returned.
TEST_P(ExportText, ParsedAsTheKernelParsesANumber) {
    const ExportCase& c = GetParam();
    auto run = probe_on_board("open " + kGpio + "/export w , write " + c.text + " , open " + kLine +
                              "/value r");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", std::string("write ") + c.result,
                                                     c.exported ? "open ok" : "open ENOENT"}));
}

// The base follows the prefix: 0x4f is 4*16+15 = 79 and 0117 is 64+8+7 = 79, while 079 fails
// because 9 is no octal digit. 4294967375 is 2^32+79 and -4294967217 is 79-2^32, so the low 32
// bits of both are 79; 2147483727 is 2^31+79 and stays a number no chip has. Twenty nines do not
// fit in 64 bits, hence ERANGE rather than EINVAL. The case names become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportText,
    testing::Values(ExportCase{"decimal", "79", "2", true},
                    ExportCase{"one_newline", "79\\n", "3", true},
                    ExportCase{"hex", "0x4f", "4", true}, ExportCase{"octal", "0117", "4", true},
                    ExportCase{"plus_sign", "+79", "3", true},
                    ExportCase{"word", "abc", "EINVAL", false},
                    ExportCase{"newline_alone", "\\n", "EINVAL", false},
                    ExportCase{"leading_blank", "\\x2079", "EINVAL", false},
                    ExportCase{"trailing_blank", "79\\x20", "EINVAL", false},
                    ExportCase{"two_newlines", "79\\n\\n", "EINVAL", false},
                    ExportCase{"decimal_with_leading_zero_is_octal", "079", "EINVAL", false},
                    ExportCase{"negative", "-79", "EINVAL", false},
                    ExportCase{"no_chip", "200", "EINVAL", false},
                    ExportCase{"overflow", "99999999999999999999", "ERANGE", false},
                    // gpio_to_desc takes an unsigned int: the number's low 32 bits name the line.
                    ExportCase{"beyond_32_bits", "4294967375", "10", true},
                    ExportCase{"negative_beyond_32_bits", "-4294967217", "11", true},
                    ExportCase{"beyond_31_bits", "2147483727", "EINVAL", false},
                    // The store sees a C string: a zero byte ends the text.
                    ExportCase{"zero_byte_after", "79\\x00", "3", true},
                    ExportCase{"zero_byte_within", "7\\x009", "3", false},
                    // The empty text never reaches the attribute: a 0-byte write returns 0.
                    ExportCase{"empty", "''", "0", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The same descriptor takes both writes, so a refused write does not spoil it and the answer
// depends on the state of the line alone: exported already gives EBUSY, not exported gives EINVAL.
TEST(BoardSysfs, ExportingTwiceIsBusyAndUnexportOfALineNotExportedIsInvalid) {
    auto run = probe_on_board("open " + kGpio + "/export w , write 79 , write 79 , open " + kGpio +
                              "/unexport w , write 79 , write 79");
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "write 2", "write EBUSY", "open ok",
                                                     "write 2", "write EINVAL"}));
    // Index 1 is the second write. A refused write is logged as well, with its errno and the line
    // its text named.
    auto refused = run.ops("write", kGpio + "/export")[1];
    EXPECT_EQ(refused["errno"], "EBUSY");
    EXPECT_EQ(refused["line"], 79);
}

// 0x4f is 79 and 0120 is 80 in octal, five bytes with its newline. The text with a leading blank
// is refused and leaves 79 exported, which is why 0x4f still succeeds after it; the later plain 79
// fails because the line is gone by then.
TEST(BoardSysfs, UnexportParsesNumbersAsExportDoes) {
    auto run = probe_on_board("open " + kGpio + "/export w , write 79 , write 80 , open " + kGpio +
                              "/unexport w , write \\x2079 , write 0x4f , write 0120\\n ,"
                              " write 79 , write abc");
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write 2", "write 2", "open ok", "write EINVAL",
                                        "write 4", "write 5", "write EINVAL", "write EINVAL"}));
    // The same from a shell, exporting in decimal and unexporting in hex: the listing without
    // gpio79 shows that both texts named one line.
    auto listing = run_on_board({"sh", "-c",
                                 "echo 79 > /sys/class/gpio/export;"
                                 "echo 0x4f > /sys/class/gpio/unexport; ls /sys/class/gpio"});
    EXPECT_EQ(listing.out, "export\ngpiochip0\nunexport\n");
}

TEST(BoardSysfs, ShellsReportABusyExportInTheirOwnWords) {
    // bash prints the error's text; dash's echo says "I/O error" for any failed write.
    auto run = run_on_board({"bash", "-c",
                             "echo 79 > /sys/class/gpio/export; echo 79 > /sys/class/gpio/export;"
                             "echo status=$?"});
    // The redirected echos print nothing here, so the output is the status line alone, and $? is
    // that of the second export.
    EXPECT_EQ(run.out, "status=1\n");
    // Searches for the error's text only, since the shell puts a prefix of its own in front of it.
    EXPECT_NE(run.err.find("Device or resource busy"), std::string::npos) << run.err;
}

TEST(BoardSysfs, ALineHeldByADriverIsBusy) {
    auto run = probe_on_board("open " + kGpio + "/export w , write 80",
                              on("[[line]]\nnumber = 80\nbusy = true\n"));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "write EBUSY"}));
}

// gpiolib's debugfs file, as root reads it: each chip, then each requested line with its
// consumer, direction and level, as the lines are exported and unexported.
TEST(BoardSysfs, DebugfsListsTheRequestedLinesWithTheirConsumers) {
    auto run = run_on_board(
        {"sh", "-c",
         "cat /sys/kernel/debug/gpio; echo 1 > /sys/class/gpio/gpio70/value;"
         "echo 80 > /sys/class/gpio/export; echo 70 > /sys/class/gpio/unexport;"
         "cat /sys/kernel/debug/gpio"},
        on(kTwoChips + "[debugfs]\ngpio = true\n[[line]]\nnumber = 5\nconsumer = \"led0\"\n"
                       "[[line]]\nnumber = 70\nexported = true\ndirection = \"out\"\n"));
    EXPECT_EQ(run.status, 0) << run.err;
    // The range runs from base to base + ngpio - 1, so 16 lines from 0 give 0-15. The line's row
    // is part of this constant because nothing in the run changes it.
    const std::string low_bank =
        "gpiochip0: GPIOs 0-15, parent: platform/simboard, low-bank:\n"
        " gpio-5   (                    |led0                ) in  lo \n";
    // Begins with the empty line that parts a chip from the one before it; 64+32-1 gives 95. The
    // rows are added below, as they differ between the two listings.
    const std::string high_bank =
        "\ngpiochip1: GPIOs 64-95, parent: platform/simboard, gpio-64-95:\n";
    EXPECT_EQ(run.out, low_bank + high_bank +
                           " gpio-70  (                    |sysfs               ) out lo \n" +
                           low_bank + high_bank +
                           " gpio-80  (                    |sysfs               ) in  lo \n");
    // The refusal comes from the open itself, so no write is tried.
    auto write = probe_on_board("open /sys/kernel/debug/gpio w", on("[debugfs]\ngpio = true\n"));
    EXPECT_EQ(write.lines(), std::vector<std::string>{"open EACCES"});
}

// Without [debugfs] the board covers the host's /sys/kernel/debug: its programs see no
// debugfs file, of the board or of the host's kernel.
TEST(BoardSysfs, TheHostsDebugfsIsCovered) {
    struct stat st {};
    // Called by the test itself and not by a program on the board, so it asks about the host.
    if (stat("/sys/kernel/debug", &st) != 0) {
        GTEST_SKIP() << "this host has no /sys/kernel/debug to cover";
    }
    // ls -A would name hidden entries too, so the marker stands alone only if ls printed nothing;
    // the marker itself shows that the shell got to its end.
    auto run = run_on_board({"sh", "-c", "ls -A /sys/kernel/debug; echo listed"});
    EXPECT_EQ(run.out, "listed\n") << run.err;
}

// Each ls follows its echo with no pause, so a directory made or removed only after the write
// returned could be caught in the wrong state. The relative names rely on the cd at the start.
TEST(BoardSysfs, ExportAndUnexportChangeTheTreeBeforeTheWriteReturns) {
    auto run = run_on_board({"sh", "-c",
                             "cd /sys/class/gpio; ls; echo 79 > export; ls; ls gpio79;"
                             "echo 79 > unexport; ls"});
    EXPECT_EQ(run.out,
              "export\ngpiochip0\nunexport\n"
              "export\ngpio79\ngpiochip0\nunexport\n"
              "active_low\ndevice\ndirection\nedge\npower\nsubsystem\nuevent\nvalue\n"
              "export\ngpiochip0\nunexport\n");
}

// Another process listing the tree and looking into its lines meanwhile holds the kernel's
// lock on /sys/class/gpio while it waits for the board; the unexport must still be complete
// when its write returns.
TEST(BoardSysfs, UnexportIsCompleteWhenTheWriteReturnsWhileAnotherProcessLooks) {
    auto run = run_on_board({"sh", "-c",
                             "cd /sys/class/gpio; lookers=;"
                             "for k in 1 2 3; do (while :; do ls -l > /dev/null 2>&1;"
                             "for d in gpio*; do [ -e \"$d/value\" ]; done; done) &"
                             "lookers=\"$lookers $!\"; done;"
                             "seen=0; for i in $(seq 100); do echo 79 > export;"
                             "echo 79 > unexport; [ -e gpio79 ] && seen=$((seen + 1)); done;"
                             "kill $lookers; echo \"seen after unexport: $seen\""},
                            real_clock());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "seen after unexport: 0\n");
    // A count of 0 would say little if the loop had been cut short; 100 logged writes show that
    // every round wrote its unexport.
    EXPECT_EQ(run.writes("/sys/class/gpio/unexport").size(), 100u);
}

// Opening for both reading and writing is refused too, since it asks for the reading these files
// do not allow.
TEST(BoardSysfs, ExportAndUnexportAreWriteOnly) {
    auto run = probe_on_board("open " + kGpio + "/export r , open " + kGpio +
                              "/unexport r , open " + kGpio + "/export rw");
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open EACCES", "open EACCES", "open EACCES"}));
}

// A write of a text to direction, then what direction and value read.
struct DirectionCase {
    const char* name;
    const char* text;
    const char* result;
    // The text after "read " when direction is read back: the byte count, then the bytes in
    // quotes, so "in" and its newline give 3 'in\n'.
    const char* direction;
    // In the same form, what value reads afterwards. It shows the level that went with the new
    // direction, or the untouched 1 of the input.
    const char* value;
};

class DirectionText : public testing::TestWithParam<DirectionCase> {};

// The starting 1 tells the outcomes apart: a refused text or "in" leaves 1 with direction "in",
// "out" and "low" give 0, and "high" gives 1 but with direction "out". The files are opened anew
// for reading, so each read starts at offset 0.
TEST_P(DirectionText, WordsWithAtMostOneNewline) {
    const DirectionCase& c = GetParam();
    // The line starts as an input that shows 1.
    auto run =
        probe_on_board("open " + kLine + "/direction w , write " + c.text + " , open " + kLine +
                           "/direction r , read 16 , open " + kLine + "/value r , read 16",
                       on(kInput79High));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", std::string("write ") + c.result,
                                                     "open ok", std::string("read ") + c.direction,
                                                     "open ok", std::string("read ") + c.value}));
}

// "high" and "low" read back as "out", since direction shows only which way the line goes. The
// zero-byte cases follow the C string rule: "out", a zero byte and "x" count as five bytes but are
// read as "out", whereas a zero byte alone leaves an empty word, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectionText,
    testing::Values(DirectionCase{"in", "in", "2", "3 'in\\n'", "2 '1\\n'"},
                    DirectionCase{"in_newline", "in\\n", "3", "3 'in\\n'", "2 '1\\n'"},
                    DirectionCase{"out", "out", "3", "4 'out\\n'", "2 '0\\n'"},
                    DirectionCase{"out_newline", "out\\n", "4", "4 'out\\n'", "2 '0\\n'"},
                    DirectionCase{"high", "high", "4", "4 'out\\n'", "2 '1\\n'"},
                    DirectionCase{"high_newline", "high\\n", "5", "4 'out\\n'", "2 '1\\n'"},
                    DirectionCase{"low", "low", "3", "4 'out\\n'", "2 '0\\n'"},
                    DirectionCase{"low_newline", "low\\n", "4", "4 'out\\n'", "2 '0\\n'"},
                    DirectionCase{"two_newlines", "out\\n\\n", "EINVAL", "3 'in\\n'", "2 '1\\n'"},
                    DirectionCase{"leading_blank", "\\x20out", "EINVAL", "3 'in\\n'", "2 '1\\n'"},
                    DirectionCase{"upper_case", "OUT", "EINVAL", "3 'in\\n'", "2 '1\\n'"},
                    DirectionCase{"zero_byte_after", "out\\x00x", "5", "4 'out\\n'", "2 '0\\n'"},
                    DirectionCase{"zero_byte_alone", "\\x00", "EINVAL", "3 'in\\n'", "2 '1\\n'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A write of a text to the value of an output, then what value reads.
struct ValueCase {
    const char* name;
    const char* text;
    const char* result;
    // What pread prints after the write. The output starts at 0, so a refused text must leave 2
    // '0\n'.
    const char* value;
};

class ValueText : public testing::TestWithParam<ValueCase> {};

// The read goes through the descriptor that wrote, and pread names offset 0 because the write has
// moved the file position on.
TEST_P(ValueText, AnyNonzeroNumberDrivesHigh) {
    const ValueCase& c = GetParam();
    auto run = probe_on_board("open " + kLine + "/value rw , write " + c.text + " , pread 0 16",
                              on(kOutput79));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", std::string("write ") + c.result,
                                                     std::string("pread ") + c.value}));
}

// Any number but zero is stored as 1: 5, -1 and 0x10 all read back as "1" and never as the number
// written. "high" is a word of direction only and no number, so value refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, ValueText,
                         testing::Values(ValueCase{"one", "1", "1", "2 '1\\n'"},
                                         ValueCase{"one_newline", "1\\n", "2", "2 '1\\n'"},
                                         ValueCase{"five", "5", "1", "2 '1\\n'"},
                                         ValueCase{"minus_one", "-1", "2", "2 '1\\n'"},
                                         ValueCase{"hex", "0x10", "4", "2 '1\\n'"},
                                         ValueCase{"zero", "0", "1", "2 '0\\n'"},
                                         ValueCase{"word", "high", "EINVAL", "2 '0\\n'"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// "abc" gets EPERM and not EINVAL, so the direction is checked before the text is parsed. The open
// succeeds all the same, and the empty write returns 0 because it never reaches the attribute.
TEST(BoardSysfs, ValueOfAnInputRefusesEveryTextWithEperm) {
    auto run = probe_on_board("open " + kLine + "/value w , write 1 , write abc , write ''",
                              on(kInput79High));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write EPERM", "write EPERM", "write 0"}));
}

// A number written to value is logical and is inverted, while the word "high" names the physical
// level and is not. So after "high" the line is at 1 and reads 0, and after writing 1 it is at 0
// and reads 1.
TEST(BoardSysfs, ActiveLowInvertsReadsAndWritesButNotDirectionHigh) {
    RunOptions options = on(kInput79High);
    // Reads give only the inverted level, so the physical one has to be checked in the dump.
    options.want_vcd = true;
    auto run = probe_on_board("open " + kLine + "/active_low w , write 1 , open " + kLine +
                                  "/value r , read 16 , open " + kLine +
                                  "/direction w , write high , open " + kLine +
                                  "/value rw , pread 0 16 , write 1 , pread 0 16",
                              options);
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write 1", "open ok",
                                        "read 2 '0\\n'",  // the input shows 1
                                        "open ok", "write 4", "open ok",
                                        "pread 2 '0\\n'",                // driven high: 1
                                        "write 1", "pread 2 '1\\n'"}));  // driven low: 0
    // The waveform shows the physical level: 1 from the start, 0 after the last write (all at
    // board time 0, so the change is dumped 1 us after the level before it).
    EXPECT_NE(run.vcd.find("$dumpvars\n1!\n$end\n#1\n0!\n"), std::string::npos) << run.vcd;
}

// One text, written to edge of an input and of an output. EINVAL on both means the word is
// unknown; EIO on the output alone means the word was understood but an output gives no interrupt.
struct EdgeCase {
    const char* name;
    const char* text;
    // Also decides what is expected back: after anything but EINVAL, edge must read the word that
    // was written.
    const char* on_input;
    const char* on_output;
};

class EdgeText : public testing::TestWithParam<EdgeCase> {};

// Takes two runs because the direction comes from the scenario. Only the input's edge is read
// back; for the output the answer to the write is the whole check.
TEST_P(EdgeText, FourWordsAndNoInterruptOnAnOutput) {
    const EdgeCase& c = GetParam();
    auto input = probe_on_board("open " + kLine + "/edge w , write " + std::string(c.text) +
                                    " , open " + kLine + "/edge r , read 16",
                                on(kInput79High));
    auto output =
        probe_on_board("open " + kLine + "/edge w , write " + std::string(c.text), on(kOutput79));
    // Guards the indexes 1 and 3 below, which would run past the end if the probe had stopped
    // early.
    ASSERT_EQ(input.lines().size(), 4u) << input.out;
    EXPECT_EQ(input.lines()[1], std::string("write ") + c.on_input);
    // A refused word leaves edge at its starting "none", five bytes with the newline.
    if (std::string(c.on_input) == "EINVAL") {
        EXPECT_EQ(input.lines()[3], "read 5 'none\\n'");
    } else {
        // The text is in sysprobe's escapes, so a trailing \n or \x00 starts with a backslash
        // character. Cutting there leaves the bare word, and without a backslash substr keeps it
        // whole. For both\n this gives "both" and expects read 5, four letters and the newline
        // that the file adds.
        std::string word = c.text;
        word = word.substr(0, word.find('\\'));
        EXPECT_EQ(input.lines()[3],
                  "read " + std::to_string(word.size() + 1) + " '" + word + "\\n'");
    }
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{"open ok", std::string("write ") + c.on_output}));
}

// "none" is accepted on an output too, as it asks for no interrupt.
INSTANTIATE_TEST_SUITE_P(Cases, EdgeText,
                         testing::Values(EdgeCase{"none", "none", "4", "4"},
                                         EdgeCase{"rising", "rising", "6", "EIO"},
                                         EdgeCase{"falling", "falling", "7", "EIO"},
                                         EdgeCase{"both", "both", "4", "EIO"},
                                         EdgeCase{"both_newline", "both\\n", "5", "EIO"},
                                         EdgeCase{"upper_case", "Rising", "EINVAL", "EINVAL"},
                                         EdgeCase{"other_word", "any", "EINVAL", "EINVAL"},
                                         EdgeCase{"zero_byte_after", "both\\x00", "5", "EIO"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardSysfs, ALineWithoutInterruptsHasNoEdgeFileAndNoneCanBeMade) {
    auto listing = run_on_board(
        {"sh", "-c", "echo 81 > /sys/class/gpio/export; ls /sys/class/gpio/gpio81"}, on(kTwoChips));
    EXPECT_EQ(listing.out, "active_low\ndevice\ndirection\npower\nsubsystem\nuevent\nvalue\n");
    // Two opens of the missing file get different answers: a plain open finds nothing and says
    // ENOENT, while fopen with "w" asks for the file to be created, which the tree refuses with
    // EACCES.
    auto run = probe_on_board("open " + kGpio + "/export w , write 81 , open " + kGpio +
                                  "/gpio81/edge r , fopen " + kGpio + "/gpio81/edge w",
                              on(kTwoChips));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write 2", "open ENOENT", "fopen EACCES"}));
    // Both steps name this file, but one entry is expected: the attempt to create it. The open for
    // reading that ended in ENOENT leaves no open entry.
    auto creates = run.ops("open", kGpio + "/gpio81/edge");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["flags"], "w,creat");
    EXPECT_EQ(creates[0]["errno"], "EACCES");
}

// The chip's directory is named after its base, not after its place in the scenario. The loop
// prints base, label and ngpio for each chip in the order of the glob, hence 0, low-bank, 16 and
// then 64, gpio-64-95, 32.
TEST(BoardSysfs, ChipsShowBaseLabelAndNgpio) {
    auto run = run_on_board({"sh", "-c",
                             "cd /sys/class/gpio; ls -d gpiochip*;"
                             "for c in gpiochip*; do cat $c/base $c/label $c/ngpio; done"},
                            on(kTwoChips));
    EXPECT_EQ(run.out, "gpiochip0\ngpiochip64\n0\nlow-bank\n16\n64\ngpio-64-95\n32\n");
    auto write = probe_on_board("open " + kGpio + "/gpiochip64/base w", on(kTwoChips));
    EXPECT_EQ(write.lines(), std::vector<std::string>{"open EACCES"});
}

TEST(BoardSysfs, OnlyLinesOfAChipCanBeExported) {
    // Fence posts of the chip at 64 (32 lines) and of the chip at 0 (16 lines).
    auto run = probe_on_board("open " + kGpio +
                                  "/export w , write 63 , write 64 , write 95 ,"
                                  " write 96 , write 0 , write 15 , write 16",
                              on(kTwoChips));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write EINVAL", "write 2", "write 2",
                                        "write EINVAL", "write 1", "write 2", "write EINVAL"}));
}

// The newline written after "1" arrives at file offset 1 but is taken as a text of its own, and
// refused, rather than completing "1\n". The pwrite sends "0" to offset 100 and still sets the
// level, so the offset has no say. The refused blank leaves the 0 in place.
TEST(BoardSysfs, EachWriteIsOneStoreAtOffsetZero) {
    auto run = probe_on_board("open " + kLine +
                                  "/value rw , write 1 , write \\n , pread 0 16 ,"
                                  " pwrite 100 0 , pread 0 16 , write \\x20 ,"
                                  " pread 0 16",
                              on(kOutput79));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "write 1", "write EINVAL",
                                                     "pread 2 '1\\n'", "pwrite 1", "pread 2 '0\\n'",
                                                     "write EINVAL", "pread 2 '0\\n'"}));
    // The refused texts are in the log beside the accepted ones, each as it was sent.
    EXPECT_EQ(run.writes(kLine + "/value"), (std::vector<std::string>{"1", "\n", "0", " "}));
}

TEST(BoardSysfs, TheLogKeepsEveryByteOfAWrite) {
    auto run = probe_on_board("open " + kGpio + "/export w , write 7\\x009\\xff\\x01\\n");
    // The store itself reads up to the zero byte: line 7 is exported.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "write 6"}));
    // Each byte is one character: 0xff is U+00FF, which the parsed log holds as UTF-8.
    EXPECT_EQ(run.writes(kGpio + "/export"),
              std::vector<std::string>{std::string("7\0009\xc3\xbf\x01\n", 7)});
}

// Both the open with trunc and fopen with "w" ask for the file to be emptied, yet value still
// reads the 1 written before them. The text is two bytes long: a second read finds the end, pread
// at 1 gives the newline alone, and pread at 9 gives nothing rather than an error.
TEST(BoardSysfs, TruncatingOpensAreIgnoredAndReadsEndAfterTheText) {
    auto run = probe_on_board("open " + kLine + "/value w , write 1 , close , open " + kLine +
                                  "/value w+trunc , close , fopen " + kLine + "/value w , open " +
                                  kLine + "/value r , read 16 , read 16 , pread 1 16 , pread 9 16",
                              on(kOutput79));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "write 1", "close 0", "open ok", "close 0",
                                        "fopen ok", "open ok", "read 2 '1\\n'", "read 0 ''",
                                        "pread 1 '\\n'", "pread 0 ''"}));
}

// Faults of the scenario: an error for one kind of operation on one file.
struct FaultCase {
    const char* name;
    // Placed right after a [[fault]] header, so it must be whole lines of keys, each ending in a
    // newline.
    const char* fault;  // the [[fault]] keys
    const char* steps;  // on line 79, exported as an output
    // One line for each step, in order.
    std::vector<std::string> results;
};

class InjectedFault : public testing::TestWithParam<FaultCase> {};

// The line is exported by the scenario, so the faults meet only the operations of the steps
// themselves.
TEST_P(InjectedFault, FailsTheChosenOperations) {
    const FaultCase& c = GetParam();
    auto run = probe_on_board(c.steps, on(kOutput79 + "[[fault]]\n" + c.fault));
    EXPECT_EQ(run.lines(), c.results);
}

// A board that keeps no log builds no entries, and answers every call as one that does.
TEST_P(InjectedFault, FailsTheSameWithoutALog) {
    const FaultCase& c = GetParam();
    RunOptions options = on(kOutput79 + "[[fault]]\n" + c.fault);
    options.log = false;
    auto run = probe_on_board(c.steps, options);
    EXPECT_EQ(run.lines(), c.results);
    EXPECT_TRUE(run.log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedFault,
    testing::Values(
        FaultCase{"open_every_time",
                  "path = \"/sys/class/gpio/gpio79/value\"\nop = \"open\"\nerrno = \"EACCES\"\n",
                  "open /sys/class/gpio/gpio79/value r , open /sys/class/gpio/gpio79/value r ,"
                  " open /sys/class/gpio/gpio79/direction r",
                  {"open EACCES", "open EACCES", "open ok"}},
        FaultCase{"read_after_skip_for_count",
                  "path = \"/sys/class/gpio/gpio79/value\"\nop = \"read\"\nerrno = \"EIO\"\n"
                  "skip = 1\ncount = 2\n",
                  "open /sys/class/gpio/gpio79/value r , pread 0 8 , pread 0 8 , pread 0 8 ,"
                  " pread 0 8",
                  {"open ok", "pread 2 '0\\n'", "pread EIO", "pread EIO", "pread 2 '0\\n'"}},
        FaultCase{"write_once",
                  "path = \"/sys/class/gpio/export\"\nop = \"write\"\nerrno = \"EBUSY\"\n"
                  "count = 1\n",
                  "open /sys/class/gpio/export w , write 80 , write 80",
                  {"open ok", "write EBUSY", "write 2"}},
        FaultCase{"write_does_not_fail_reads",
                  "path = \"/sys/class/gpio/gpio79/value\"\nop = \"write\"\nerrno = \"EIO\"\n",
                  "open /sys/class/gpio/gpio79/value rw , write 1 , pread 0 8",
                  {"open ok", "write EIO", "pread 2 '0\\n'"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The scenario has to export the line, since no program can do so on this tree. Reading stays
// allowed, and the refusals come from the opens, before any write.
TEST(BoardSysfs, AReadOnlyTreeRefusesEveryOpenForWriting) {
    auto run =
        probe_on_board("open " + kGpio + "/export w , open " + kLine + "/value w , open " + kLine +
                           "/value r , read 8 , open " + kLine + "/direction w+trunc",
                       on(kOutput79 + "[permissions]\nreadonly = true\n"));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open EACCES", "open EACCES", "open ok",
                                                     "read 2 '0\\n'", "open EACCES"}));
}

TEST(BoardSysfs, ALineUnexportedByAnotherProcessGoesAwayUnderOpenDescriptors) {
    // The event comes at 2 s of board time; the probe sleeps past it on the virtual clock.
    auto run = probe_on_board(
        "open " + kLine + "/value rw , pread 0 8 , usleep 2500000 , pread 0 8 , write 1 , open " +
            kLine + "/value r",
        on(kInput79High + "[[event]]\nat_us = 2000000\naction = \"unexport\"\nline = 79\n"));
    // The kernel removes the attribute's node: an open file of it answers ENODEV.
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "pread 2 '1\\n'", "usleep 0", "pread ENODEV",
                                        "write ENODEV", "open ENOENT"}));
    // The entry carries the event's own time, 2000000 us = 2000000000 ns, and not the time at
    // which the sleep that ran past it ended.
    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "unexport 79");
    EXPECT_EQ(events[0]["line"], 79);
    EXPECT_EQ(events[0]["t_ns"], 2000000000);
    // The refused read is logged as well, at exactly 2.5 s: on the virtual clock the sleep moved
    // the time and the calls around it added nothing.
    auto reads = run.ops("read", kLine + "/value");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]["errno"], "ENODEV");
    EXPECT_EQ(reads[1]["t_ns"], 2500000000);
}

// Events at board time 0 (at_us's default), which take effect while the board is set up, are
// logged as any other, with what refused them.
TEST(BoardSysfs, EventsAtTimeZeroAreLoggedWithTheirErrors) {
    // Both events are done before the probe's first step, so its open already finds no gpio79. The
    // second event meets a line that is no longer exported and gets EINVAL, as a write to unexport
    // would.
    auto run = probe_on_board("open " + kLine + "/value r",
                              on(kInput79High + "[[event]]\naction = \"unexport\"\nline = 79\n"
                                                "[[event]]\naction = \"unexport\"\nline = 79\n"));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ENOENT"}));
    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 2u) << run.err;
    for (const auto& event : events) {
        EXPECT_EQ(event["action"], "unexport 79");
        EXPECT_EQ(event["t_ns"], 0);
    }
    // contains asks without touching the entry, whereas [] on a non-const object would add a null
    // for a missing key.
    EXPECT_FALSE(events[0].contains("errno"));
    EXPECT_EQ(events[1]["errno"], "EINVAL");
}

// Board time stops at the end of its 64-bit count rather than wrap: sleeps past it take it
// that far, every entry's time stays a non-negative, non-decreasing number, and an event at
// the largest time a scenario may give takes effect there.
TEST(BoardSysfs, BoardTimeStopsAtItsEndAndAnEventThereTakesEffect) {
    // 9223372036854775807 ns, the largest time the board can count to.
    constexpr int64_t kEnd = INT64_MAX;
    // Each sleep asks for 4294967295000000000 ns. Two of them fit, at 8589934590000000000; the
    // third has only 633437446854775807 ns left and is cut to that, yet it still answers 0. The
    // event lies at 9223372036854775000 ns, 807 ns before the end, so the third sleep passes it
    // and the open finds the line gone.
    auto run = probe_on_board(
        "sleep 4294967295 , sleep 4294967295 , sleep 4294967295 , open " + kLine + "/value r",
        on(kInput79High + "[[event]]\nat_us = 9223372036854775\naction = \"unexport\"\n"
                          "line = 79\n"));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"sleep 0", "sleep 0", "sleep 0", "open ENOENT"}));
    auto sleeps = run.ops("sleep");
    ASSERT_EQ(sleeps.size(), 3u);
    // t_ns is when the sleep began and ns how far it really took the clock. Twice
    // 4294967295000000000 still fits in 64 signed bits; three times would overflow here.
    EXPECT_EQ(sleeps[2]["t_ns"].get<int64_t>(), 2 * 4294967295000000000);
    EXPECT_EQ(sleeps[2]["ns"].get<int64_t>(), kEnd - 2 * 4294967295000000000);
    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["t_ns"].get<int64_t>(), 9223372036854775000);
    // The log closes with a clock entry, which shows where board time stood when the run was over.
    EXPECT_EQ(run.log.back()["op"], "clock");
    EXPECT_EQ(run.log.back()["t_ns"].get<int64_t>(), kEnd);
    // A count that wrapped would turn negative, so this catches it in any entry and not just in
    // the sleeps.
    for (const auto& entry : run.log) {
        EXPECT_GE(entry["t_ns"].get<int64_t>(), 0) << entry;
    }
}

// The steps mix refused opens, reads that go on from the last position ("1", then the newline) and
// a pread after the line was unexported at 1 ms. One expected list serves both runs, so the log
// can make no difference to any answer.
TEST(BoardSysfs, OpensAndReadsAnswerTheSameWithoutALog) {
    const std::string steps = "open " + kGpio + "/gpio80/value r , open " + kGpio +
                              "/export r , open " + kLine + "/value r , read 1 , read 8 ," +
                              " pread 0 8 , usleep 2000 , pread 0 8";
    const std::vector<std::string> expected = {"open ENOENT", "open EACCES",  "open ok",
                                               "read 1 '1'",  "read 1 '\\n'", "pread 2 '1\\n'",
                                               "usleep 0",    "pread ENODEV"};
    const std::string scenario =
        kInput79High + "[[event]]\nat_us = 1000\naction = \"unexport\"\nline = 79\n";
    for (bool log : {true, false}) {
        RunOptions options = on(scenario);
        options.log = log;
        EXPECT_EQ(probe_on_board(steps, options).lines(), expected) << "log " << log;
    }
}

TEST(BoardSysfs, ADescriptorOfAnEarlierExportStaysDeadAfterExportingAgain) {
    auto run = probe_on_board(
        "open " + kLine + "/value r , usleep 2000 , pread 0 8 , open " + kLine +
            "/value r , pread 0 8",
        on(kInput79High + "[[event]]\nat_us = 1000\naction = \"unexport\"\nline = 79\n"
                          "[[event]]\nat_us = 1500\naction = \"export\"\nline = 79\n"));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "usleep 0", "pread ENODEV",
                                                     "open ok", "pread 2 '1\\n'"}));
}

// A scripted line taken over by a hand ("level 1" at 2 s): the script's levels up to then, the
// hand's from then on, in the reads and in the dump alike; what a script cannot take ("press")
// is refused when the scenario is read.
struct HandCase {
    const char* name;
    const char* model;  // the line's model table, after its number
    // Levels read at 0.5, 1.5, 2.5, 3.5 and 4.5 s. The test takes five reads, so the list needs
    // five entries; the first two come before the hand.
    std::vector<std::string> reads;
    // Pairs of time in ns and level, as found in the dump, beginning with the level at time 0.
    std::vector<std::pair<int64_t, int>> changes;
};

class HandOnScriptedLine : public testing::TestWithParam<HandCase> {};

// Two checks on one scenario: with an added "press" it must be turned down when checked, and
// without it the run must show the script up to 2 s and the hand's level after that.
TEST_P(HandOnScriptedLine, HoldsWhatTheHandSetInPlaceOfTheScript) {
    const HandCase& c = GetParam();
    const std::string scenario =
        std::string("[[line]]\nnumber = 79\nexported = true\n") + c.model +
        "[[event]]\nat_us = 2000000\naction = \"control\"\nline = 79\ncommand = \"level 1\"\n";
    const std::string refused =
        scenario +
        "[[event]]\nat_us = 2500000\naction = \"control\"\nline = 79\ncommand = \"press\"\n";
    // The case's name is part of the file name, so the cases do not write over each other's
    // scenario.
    std::string path = testing_board::scratch_dir() + "/hand-" + c.name + ".toml";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the check below reads it.
    std::ofstream(path) << refused;
    testing_board::RunResult check = testing_board::check_on_board(path);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find(": the model refuses 'press': "), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("takes 'level 0' or 'level 1'"), std::string::npos) << check.err;
    // The half second at the start puts the reads midway between whole seconds, where the changes
    // are, so no read falls on the moment of a change.
    std::string steps = "open " + kLine + "/value r , usleep 500000 , pread 0 2";
    for (int i = 0; i < 4; ++i) {
        steps += " , usleep 1000000 , pread 0 2";
    }
    RunOptions options = on(scenario);
    options.want_vcd = true;
    auto run = probe_on_board(steps, options);
    // Holds the open and the first sleep. The loop then adds a sleep after each read but the last,
    // matching the steps built above.
    std::vector<std::string> expected = {"open ok", "usleep 0"};
    for (size_t i = 0; i < c.reads.size(); ++i) {
        expected.push_back("pread 2 '" + c.reads[i] + "\\n'");
        if (i + 1 < c.reads.size()) {
            expected.emplace_back("usleep 0");
        }
    }
    EXPECT_EQ(run.lines(), expected);
    // The dump must end with the hand's change: an entry at 3 or 4 s would mean the script still
    // moved the line.
    EXPECT_EQ(testing_board::vcd_changes(run.vcd, "gpio79"), c.changes);
    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_FALSE(events[0].contains("error"));
}

// In the waveform the script alone would read 0 at 2.5 and 4.5 s, so the 1s there come from the
// hand; at 3.5 s both agree. The sequence holds nothing but 0, so every 1 is the hand's. Where the
// hand sets the level the line already has, the dump would show no change.
INSTANTIATE_TEST_SUITE_P(
    Models, HandOnScriptedLine,
    testing::Values(
        // Script: 1, 0 from 1 s, 1 from 3 s, 0 from 4 s.
        HandCase{"waveform",
                 "model = \"waveform\"\ninitial = 1\nchanges = [ { at_us = 1000000, level = 0 }, "
                 "{ at_us = 3000000, level = 1 }, { at_us = 4000000, level = 0 } ]\n",
                 {"1", "0", "1", "1", "1"},
                 {{0, 1}, {1000000000, 0}, {2000000000, 1}}},
        // Script: one value a read, the last one held.
        HandCase{"sequence",
                 "model = \"sequence\"\nvalues = [0, 0, 0]\n",
                 {"0", "0", "1", "1", "1"},
                 {{0, 0}, {2000000000, 1}}}),
    [](const testing::TestParamInfo<HandCase>& param) { return std::string(param.param.name); });

}  // namespace
