// SPDX-License-Identifier: MIT
// The control socket from outside: clients served side by side, lines of bounded length,
// many commands in one write, and `simboard control` beside raw clients.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "child.h"

using testing_board::fresh_dir;
using testing_board::simboard_path;

namespace {

// One raw client of the socket, as any program may be.
class Client {
  public:
    explicit Client(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    // Sends all of text; false once the board has closed the connection.
    bool send_text(const std::string& text) const {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The next answer line, without its newline; "<closed>" when the board closed first, and
    // "<no answer>" when it sent nothing for 60 s, so that a board that never answers fails
    // the test instead of holding it until ctest's timeout.
    std::string answer() {
        for (;;) {
            size_t end = received_.find('\n');
            if (end != std::string::npos) {
                std::string line = received_.substr(0, end);
                received_.erase(0, end + 1);
                return line;
            }
            if (!readable(60000)) {
                return "<no answer>";
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                return "<closed>";
            }
            received_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Whether an answer, or the end of the connection, is there to read within timeout_ms.
    [[nodiscard]] bool readable(int timeout_ms = 0) const {
        if (received_.find('\n') != std::string::npos) {
            return true;
        }
        pollfd ready{fd_, POLLIN, 0};
        int n = 0;
        while ((n = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        return n > 0;
    }

  private:
    int fd_ = -1;
    std::string received_;
};

// simboard with a control socket, running a command that waits until the test lets it end.
class ControlledBoard {
  public:
    // `run_options` go before the command; `socket` is the control socket's path (default: one
    // of the board's own directory).
    explicit ControlledBoard(const std::string& scenario = "",
                             const std::vector<std::string>& run_options = {},
                             const std::string& socket = "")
        : dir_(fresh_dir("control")) {
        socket_ = socket.empty() ? dir_ + "/board.sock" : socket;
        std::vector<std::string> argv = {simboard_path(), "run", "--clock",   "real",
                                         "--log",         log(), "--control", socket_};
        argv.insert(argv.end(), run_options.begin(), run_options.end());
        if (!scenario.empty()) {
            std::ofstream(dir_ + "/board.toml") << scenario;
            argv.insert(argv.end(), {"--scenario", dir_ + "/board.toml"});
        }
        argv.insert(argv.end(), {"--", "sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done",
                                 "sh", dir_ + "/stop"});
        test_support::ChildOptions options;
        options.environment = testing_board::board_environment();
        options.deadline = std::chrono::seconds(120);
        child_ = std::make_unique<test_support::Child>(argv, options);
    }
    // Waits until the board answers on its socket; false after 60 s or when it ended.
    bool ready() {
        return test_support::await_while_running([this] { return Client(socket_).connected(); },
                                                 *child_) == test_support::Awaited::kHeld;
    }
    [[nodiscard]] const std::string& socket() const { return socket_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }
    // Whether simboard still runs, looking for up to timeout_ms.
    bool running(int timeout_ms = 0) { return child_->running(timeout_ms); }
    [[nodiscard]] std::string log() const { return dir_ + "/log.jsonl"; }
    // Lets the command end and waits for simboard.
    test_support::ChildResult finish() {
        std::ofstream(dir_ + "/stop") << "";
        return child_->wait();
    }
    // `simboard control SOCKET words...`, ended after 30 s.
    [[nodiscard]] test_support::ChildResult control(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {simboard_path(), "control", socket_};
        argv.insert(argv.end(), words.begin(), words.end());
        test_support::ChildOptions options;
        options.environment = testing_board::board_environment();
        options.deadline = std::chrono::seconds(30);
        return test_support::run_child(argv, options);
    }

  private:
    std::string dir_;
    std::string socket_;
    std::unique_ptr<test_support::Child> child_;
};

std::vector<nlohmann::json> events_in(const std::string& log_path) {
    std::vector<nlohmann::json> events;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && entry.value("op", "") == "event") {
            events.push_back(entry);
        }
    }
    return events;
}

TEST(ControlSocket, AnIdleClientDoesNotHoldUpAnother) {
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    Client idle(board.socket());
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send_text("line 79 lev"));  // half a command, and then nothing
    // Ended after 30 s if the board never answers.
    test_support::ChildResult time = board.control({"time"});
    EXPECT_EQ(time.status, 0) << time.err;
    EXPECT_EQ(time.out.rfind("ok ", 0), 0u) << time.out;
    // The idle client is still served once it completes its line.
    ASSERT_TRUE(idle.send_text("el 1\n"));
    EXPECT_EQ(idle.answer(), "error: line 79 has no model");
    EXPECT_EQ(board.finish().status, 0);
}

TEST(ControlSocket, ManyCommandsInOneWriteAreAnsweredInOrder) {
    ControlledBoard board("[[line]]\nnumber = 79\nmodel = \"level\"\n");
    ASSERT_TRUE(board.ready());
    Client client(board.socket());
    std::string commands;
    for (int i = 0; i < 2000; ++i) {
        commands += i % 2 == 0 ? "line 79 press\n" : "line 80 press\n";
    }
    std::thread sender([&] { client.send_text(commands); });
    std::vector<std::string> answers;
    answers.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        answers.push_back(client.answer());
    }
    sender.join();
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(answers[i], i % 2 == 0 ? "ok" : "error: line 80 has no model") << i;
    }
    EXPECT_EQ(board.finish().status, 0);
    EXPECT_EQ(events_in(board.log()).size(), 2000u);
}

// A line is at most 4096 bytes long: a longer one, ended or not, is refused and its
// connection closed, without the board holding what follows; other clients go on.
struct LongLine {
    const char* name;
    size_t length;
    bool ended;
    const char* answer;
};

void PrintTo(const LongLine& c, std::ostream* out) {
    *out << c.name;
}

class ControlLineLength : public testing::TestWithParam<LongLine> {};

TEST_P(ControlLineLength, IsBounded) {
    const LongLine& c = GetParam();
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    Client client(board.socket());
    // One long word: no command the board knows.
    std::string line(c.length, 'x');
    if (c.ended) {
        line.push_back('\n');
    }
    // The sender ends once all is sent or the board has closed the connection.
    std::thread sender([&] { client.send_text(line); });
    EXPECT_EQ(client.answer(), c.answer);
    if (c.length > 4096) {
        EXPECT_EQ(client.answer(), "<closed>");
    }
    sender.join();
    test_support::ChildResult time = board.control({"time"});
    EXPECT_EQ(time.status, 0) << time.err;
    EXPECT_EQ(board.finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlLineLength,
    testing::Values(
        LongLine{"longest", 4096, true,
                 "error: unknown command; try: line N CMD, i2c ADDR CMD, export N, unexport N, "
                 "readonly, writable, time"},
        LongLine{"one_byte_more", 4097, true, "error: a control line holds at most 4096 bytes"},
        LongLine{"unended", 4097, false, "error: a control line holds at most 4096 bytes"},
        LongLine{"megabytes", 32 << 20, false, "error: a control line holds at most 4096 bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ControlSocket, ClientsAreServedSideBySide) {
    ControlledBoard board("[[line]]\nnumber = 79\nmodel = \"level\"\n");
    ASSERT_TRUE(board.ready());
    constexpr int kClients = 20;
    constexpr int kCommands = 50;
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    std::vector<int> answered(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(board.socket());
            for (int i = 0; i < kCommands; ++i) {
                client.send_text(i % 2 == 0 ? "line 79 press\n" : "line 79 release\n");
                answered[c] += client.answer() == "ok" ? 1 : 0;
            }
        });
    }
    // A person's command meanwhile, through the client program.
    test_support::ChildResult press = board.control({"line", "79", "level", "1"});
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(press.out, "ok\n");
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(answered[c], kCommands) << "client " << c;
    }
    EXPECT_EQ(board.finish().status, 0);
    EXPECT_EQ(events_in(board.log()).size(), size_t{kClients * kCommands + 1});
}

TEST(ControlSocket, ClientsBeyondTheLimitAreToldSo) {
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    std::vector<std::unique_ptr<Client>> held;
    std::string refused;
    // Idle clients up to the limit, each known to be served by an answer.
    for (int i = 0; i < 40 && refused.empty(); ++i) {
        held.push_back(std::make_unique<Client>(board.socket()));
        held.back()->send_text("time\n");
        std::string answer = held.back()->answer();
        if (answer.rfind("ok ", 0) != 0) {
            refused = answer;
        }
    }
    EXPECT_EQ(refused, "error: too many control connections");
    // 32 served at once; the client that found the board ready may not be counted off yet.
    EXPECT_GE(held.size(), 32u);
    EXPECT_LE(held.size(), 33u);
    held.clear();
    // Their places free again once they close.
    test_support::ChildResult time;
    for (int i = 0; i < 100; ++i) {
        time = board.control({"time"});
        if (time.status == 0) {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(time.status, 0) << time.out;
    EXPECT_EQ(board.finish().status, 0);
}

// Who may connect may drive the board: the socket is this user's alone whatever the umask,
// or has the mode asked for.
TEST(ControlSocket, IsThisUsersAloneWhateverTheUmask) {
    const mode_t before = umask(0);
    struct Case {
        std::vector<std::string> options;
        mode_t mode;
    };
    for (const Case& c : {Case{{}, 0600}, Case{{"--control-mode", "660"}, 0660}}) {
        ControlledBoard board("", c.options);
        ASSERT_TRUE(board.ready());
        struct stat st {};
        ASSERT_EQ(lstat(board.socket().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(board.finish().status, 0);
    }
    umask(before);
}

// A socket a board serves is not taken over by a second board, which is refused with 2; one
// left by a board that is gone gives way.
TEST(ControlSocket, ALiveSocketIsRefusedAndADeadOneGivesWay) {
    ControlledBoard first;
    ASSERT_TRUE(first.ready());
    ControlledBoard second("", {}, first.socket());
    test_support::ChildResult refused = second.finish();
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "simboard: cannot listen on " + first.socket() + ": another board is serving it\n");
    test_support::ChildResult time = first.control({"time"});
    EXPECT_EQ(time.status, 0) << time.err;
    EXPECT_EQ(first.finish().status, 0);

    // A socket nobody listens on, as a killed board leaves it.
    std::string dead = fresh_dir("dead") + "/board.sock";
    int left = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, dead.c_str(), dead.size() + 1);
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(left);
    ControlledBoard third("", {}, dead);
    ASSERT_TRUE(third.ready());
    EXPECT_EQ(third.control({"time"}).status, 0);
    EXPECT_EQ(third.finish().status, 0);
}

// Clients that hold every place and say nothing give way to a newcomer, the one idle longest
// first, with a word; the newcomer is served.
TEST(ControlSocket, IdleClientsGiveWayToANewcomer) {
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 32; ++i) {
        // The client that found the board ready holds a place until its thread sees it gone;
        // the last place is free once it has.
        std::string answer;
        ASSERT_TRUE(test_support::eventually([&] {
            idle.push_back(std::make_unique<Client>(board.socket()));
            answer = idle.back()->send_text("time\n") ? idle.back()->answer() : "<closed>";
            if (answer == "error: too many control connections") {
                idle.pop_back();
                return false;
            }
            return true;
        })) << i
            << ": " << answer;
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << i << ": " << answer;
    }
    sleep(6);  // longer than the board lets a client idle while others wait
    Client newcomer(board.socket());
    ASSERT_TRUE(newcomer.send_text("time\n"));
    const std::string answer = newcomer.answer();
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    // The word went out before the newcomer was taken in: the client let go has it to read
    // now, and every other one has nothing.
    for (size_t i = 1; i < idle.size(); ++i) {
        EXPECT_FALSE(idle[i]->readable()) << "client " << i << " was let go, or told something";
    }
    ASSERT_TRUE(idle[0]->readable()) << "the client idle longest was not let go";
    EXPECT_EQ(idle[0]->answer(), "error: idle control connection closed for another client");
    EXPECT_EQ(idle[0]->answer(), "<closed>");
    EXPECT_EQ(board.finish().status, 0);
}

// A client that sends a long line whole before it reads can send it (no reset, no broken
// pipe), and then gets the answer.
TEST(ControlSocket, ALineTooLongSentWholeIsAnswered) {
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    Client client(board.socket());
    EXPECT_TRUE(client.send_text(std::string(1 << 20, 'x') + "\n"));
    EXPECT_EQ(client.answer(), "error: a control line holds at most 4096 bytes");
    EXPECT_EQ(client.answer(), "<closed>");
    EXPECT_EQ(board.control({"time"}).status, 0);
    EXPECT_EQ(board.finish().status, 0);
}

// Lines may end in CR LF, as a terminal or network tool sends them.
TEST(ControlSocket, TakesLinesEndedByCarriageReturnAndNewline) {
    ControlledBoard board("[[line]]\nnumber = 79\nmodel = \"level\"\n");
    ASSERT_TRUE(board.ready());
    Client client(board.socket());
    ASSERT_TRUE(client.send_text("line 79 press\r\ntime\r\n" + std::string(4096, 'x') + "\r\n"));
    EXPECT_EQ(client.answer(), "ok");
    EXPECT_EQ(client.answer().rfind("ok ", 0), 0u);
    EXPECT_EQ(client.answer().rfind("error: unknown command", 0), 0u);
    EXPECT_EQ(board.finish().status, 0);
    auto events = events_in(board.log());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["action"], "line 79 press");
    EXPECT_FALSE(events[0].contains("error")) << events[0];
}

TEST(ControlSocket, TheClientSendsOneLine) {
    ControlledBoard board;
    ASSERT_TRUE(board.ready());
    test_support::ChildResult two = board.control({"time\nreadonly"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err.rfind("simboard: a command is one line\n", 0), 0u) << two.err;
    EXPECT_EQ(board.finish().status, 0);
    EXPECT_TRUE(events_in(board.log()).empty());
}

}  // namespace
