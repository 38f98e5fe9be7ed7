// SPDX-License-Identifier: MIT
// The tests' own launcher and waits: a wait on a condition that the program can no longer
// make true ends when the program does, not at its timeout.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "child.h"
#include "files.h"

namespace {

using test_support::await_while_running;
using test_support::Awaited;
using test_support::Child;
using test_support::ChildOptions;

ChildOptions plain_options() {
    ChildOptions options;
    options.environment = test_support::current_environment();
    return options;
}

std::string scratch_file(const std::string& name) {
    const char* tmpdir = std::getenv("TMPDIR");
    return std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") +
           "/test-support-" + std::to_string(getpid()) + "-" + name;
}

// An hour to wait: a wait that did not end with the program would reach the test's own
// timeout and fail, and it could never report kEnded.
TEST(AwaitWhileRunning, EndsWithTheProgramWhenTheConditionNeverHolds) {
    Child child({"sh", "-c", "exit 3"}, plain_options());
    EXPECT_EQ(await_while_running([] { return false; }, child, std::chrono::hours(1)),
              Awaited::kEnded);
    EXPECT_EQ(child.wait().status, 3);
}

// What the program did just before it ended still counts.
TEST(AwaitWhileRunning, HeldWhenTheProgramsLastActMadeItHold) {
    const std::string path = scratch_file("made");
    Child child({"sh", "-c", "sleep 0.2; echo done > \"$0\"", path}, plain_options());
    EXPECT_EQ(await_while_running([&] { return test_support::read_file(path) == "done\n"; }, child),
              Awaited::kHeld);
    EXPECT_EQ(child.wait().status, 0);
    unlink(path.c_str());
}

TEST(AwaitWhileRunning, TimesOutWhileTheProgramRunsOn) {
    Child child({"sleep", "30"}, plain_options());
    EXPECT_EQ(await_while_running([] { return false; }, child, std::chrono::milliseconds(50)),
              Awaited::kTimedOut);
    EXPECT_TRUE(child.running());
}

// A stream handed on as it comes is not kept as well.
TEST(ChildStreams, ASinkGetsTheWholeStreamAndTheResultNone) {
    ChildOptions options = plain_options();
    std::string out;
    std::string err;
    options.out_sink = [&](std::string_view chunk) { out.append(chunk); };
    options.err_sink = [&](std::string_view chunk) { err.append(chunk); };
    Child child({"sh", "-c", "seq 100000; echo oops >&2"}, options);
    const test_support::ChildResult result = child.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(err, "oops\n");
    ASSERT_TRUE(out.ends_with("\n99999\n100000\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100000);
}

TEST(Eventually, HoldsOnceTheConditionDoesAndGivesUpAfterTheTimeout) {
    int looks = 0;
    EXPECT_TRUE(test_support::eventually([&] { return ++looks == 3; }));
    EXPECT_EQ(looks, 3);
    EXPECT_FALSE(test_support::eventually([] { return false; }, std::chrono::milliseconds(30)));
}

TEST(ReadFile, GivesTheWholeFileByteForByteAndNothingForAMissingOne) {
    const std::string path = scratch_file("bytes");
    const std::string bytes = std::string("a\0b\r\n", 5) + std::string(100000, 'x');
    Child writer(
        {"sh", "-c",
         "printf 'a\\000b\\r\\n' > \"$0\"; head -c 100000 /dev/zero | tr '\\0' x >> \"$0\"", path},
        plain_options());
    ASSERT_EQ(writer.wait().status, 0);
    EXPECT_EQ(test_support::read_file(path), bytes);
    unlink(path.c_str());
    EXPECT_EQ(test_support::read_file(path), "");
}

}  // namespace
