// SPDX-License-Identifier: MIT
// Any bytes a client sends on the control socket, cut into pieces as reads would return
// them: the lines found are those of the bytes, none longer than the limit, a line too long
// ends the stream, and every command gets one answer line, "ok..." or "error: ...".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/control.h"
#include "board/scenario.h"
#include "board_fuzz_support.h"
#include "clock/simclock_host.h"

namespace {

constexpr std::string_view kScenario = R"([[line]]
number = 79
model = "level"

[[line]]
number = 80
model = "sequence"
values = [1, 0]

[[device]]
type = "pcf8591"

[[device]]
type = "rotary-encoder"
clk = 81
dt = 82
sw = 83

[[device]]
type = "dht12"
line = 84

[[device]]
type = "registers"
address = 0x20
size = 16
)";

// The lines of bytes as a reader of the whole stream would cut them (at LF, a CR before it
// dropped), up to the first one too long; too_long tells whether there was one.
std::vector<std::string> reference_lines(std::string_view bytes, bool& too_long) {
    std::vector<std::string> lines;
    too_long = false;
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        // A line may end in CR LF: the CR is no part of it.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.size() > simboard::ControlLines::kMaxBytes) {
            too_long = true;
            break;
        }
        if (end == std::string_view::npos) {
            break;
        }
        lines.emplace_back(line);
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// Input: the size of the pieces, then the bytes of the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece_size = data[0] % 64 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string error;
    std::unique_ptr<simboard::Scenario> scenario =
        simboard::parse_scenario(kScenario, "control.toml", error);
    fuzzing::check(scenario != nullptr, "the fixed scenario is refused: " + error);
    simboard::Board board(std::move(scenario), std::make_shared<simclock::RealClock>(), -1);

    simboard::ControlLines lines;
    std::vector<std::string> taken;
    auto take = [&](std::string_view line) {
        fuzzing::check(line.size() <= simboard::ControlLines::kMaxBytes, "a line past the limit");
        taken.emplace_back(line);
        const std::string answer = board.control(line);
        fuzzing::check(answer.find('\n') == std::string::npos,
                       "an answer of more than one line: " + answer);
        fuzzing::check(
            answer == "ok" || answer.rfind("ok ", 0) == 0 || answer.rfind("error: ", 0) == 0,
            "an answer neither ok nor error: " + answer);
    };
    bool open = true;
    for (size_t at = 0; at < stream.size() && open; at += piece_size) {
        open = lines.feed(stream.substr(at, piece_size), take);
    }
    if (!open) {
        fuzzing::check(!lines.feed("time\n", take), "a stream went on after a line too long");
    }

    bool too_long = false;
    const std::vector<std::string> expected = reference_lines(stream, too_long);
    fuzzing::check(open != too_long, "a line too long was not told, or one within the limit was");
    fuzzing::check(taken == expected, "the lines taken are not the lines of the stream");

    // Whatever was said to it, the board's files answer as before.
    fuzzing::read_board_file(board, "/class/gpio/export");
    return 0;
}
