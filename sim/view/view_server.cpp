// SPDX-License-Identifier: MIT
#include "view_server.h"

#include <sys/random.h>

#include <httplib.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/board.h"

namespace simboard {

extern const char* const kViewPage;

namespace {

constexpr size_t kKeptEvents = 20000;
constexpr auto kStateInterval = std::chrono::milliseconds(50);

std::string make_token() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        }
    }
    std::string token;
    for (unsigned char b : bytes) {
        static constexpr char kHex[] = "0123456789abcdef";
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

// Compares without stopping at the first difference, so timing tells nothing of the token.
bool same_token(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

// The board as the page reads it: one JSON object.
std::string board_json(const BoardSnapshot& board) {
    nlohmann::json lines = nlohmann::json::array();
    for (const BoardSnapshot::LineState& line : board.lines) {
        nlohmann::json entry = {{"line", line.number},
                                {"exported", line.exported},
                                {"direction", line.output ? "out" : "in"},
                                {"level", line.level},
                                {"edge", line.edge},
                                {"active_low", line.active_low}};
        if (!line.model.empty()) {
            entry["model"] = line.model;
        }
        lines.push_back(entry);
    }
    nlohmann::json devices = nlohmann::json::array();
    for (const BoardSnapshot::DeviceState& device : board.i2c) {
        devices.push_back({{"address", device.address}, {"model", device.model}});
    }
    return nlohmann::json({{"t_ns", board.t_ns}, {"lines", lines}, {"i2c", devices}}).dump();
}

}  // namespace

struct ViewServer::State {
    httplib::Server server;
    std::thread thread;
    std::string token;
    int port = 0;
    Board* board = nullptr;
    std::string command_json;
    std::function<void()> after_control;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<uint64_t, std::string>> events;  // (sequence, "event: ...\ndata: ...")
    uint64_t next_sequence = 0;
    bool finished = false;

    void push(const std::string& kind, const std::string& data) {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(next_sequence++, "event: " + kind + "\ndata: " + data + "\n\n");
            if (events.size() > kKeptEvents) {
                events.pop_front();
            }
        }
        changed.notify_all();
    }

    bool allowed(const httplib::Request& request) const {
        std::string given = request.has_param("token") ? request.get_param_value("token")
                                                       : request.get_header_value("X-Board-Token");
        return same_token(given, token);
    }
};

ViewServer::ViewServer() : state_(std::make_unique<State>()) {}

ViewServer::~ViewServer() {
    if (state_->thread.joinable()) {
        state_->server.stop();
        state_->thread.join();
    }
}

bool ViewServer::start(Board& board, int port, const std::vector<std::string>& command,
                       std::function<void()> after_control, std::string& error) {
    State& s = *state_;
    s.after_control = std::move(after_control);
    s.token = make_token();
    s.board = &board;
    s.command_json = nlohmann::json(command).dump();

    s.server.set_pre_routing_handler(
        [&s](const httplib::Request& request, httplib::Response& response) {
            if (s.allowed(request)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 403;
            response.set_content("forbidden: open the address simboard printed, token included\n",
                                 "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
    s.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_content(kViewPage, "text/html; charset=utf-8");
    });
    s.server.Get("/state", [&s](const httplib::Request&, httplib::Response& response) {
        response.set_content(board_json(s.board->snapshot()), "application/json");
    });
    s.server.Post("/control", [&s](const httplib::Request& request, httplib::Response& response) {
        std::string answer = s.board->control(request.body);
        if (s.after_control) {
            s.after_control();
        }
        response.status = answer.rfind("ok", 0) == 0 ? 200 : 400;
        response.set_content(answer + "\n", "text/plain");
    });
    s.server.Get("/events", [&s](const httplib::Request& request, httplib::Response& response) {
        // A reconnecting page continues where it was; a new one starts at the oldest kept.
        uint64_t start = 0;
        if (request.has_header("Last-Event-ID")) {
            start = std::strtoull(request.get_header_value("Last-Event-ID").c_str(), nullptr, 10);
        }
        response.set_header("Cache-Control", "no-store");
        auto cursor = std::make_shared<uint64_t>(start);
        auto hello_sent = std::make_shared<bool>(false);
        response.set_chunked_content_provider(
            "text/event-stream", [&s, cursor, hello_sent](size_t, httplib::DataSink& sink) {
                if (!*hello_sent) {
                    *hello_sent = true;
                    std::string hello = "event: hello\ndata: " + s.command_json + "\n\n";
                    sink.write(hello.data(), hello.size());
                }
                std::string batch;
                bool finished = false;
                {
                    std::unique_lock lock(s.mutex);
                    s.changed.wait_for(lock, kStateInterval, [&] {
                        return s.finished ||
                               (!s.events.empty() && s.events.back().first >= *cursor);
                    });
                    for (const auto& [sequence, text] : s.events) {
                        if (sequence >= *cursor) {
                            batch += "id: " + std::to_string(sequence + 1) + "\n" + text;
                            *cursor = sequence + 1;
                        }
                    }
                    finished = s.finished;
                }
                batch += "event: state\ndata: " + board_json(s.board->snapshot()) + "\n\n";
                if (!sink.write(batch.data(), batch.size())) {
                    return false;
                }
                if (finished) {
                    sink.done();
                }
                return true;
            });
    });

    s.port = port == 0 ? s.server.bind_to_any_port("127.0.0.1")
                       : (s.server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (s.port <= 0) {
        error = "cannot listen on 127.0.0.1" + (port == 0 ? "" : ":" + std::to_string(port));
        return false;
    }
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    return true;
}

std::string ViewServer::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

void ViewServer::publish_output(std::string_view text) {
    state_->push("output", nlohmann::json(std::string(text))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ViewServer::publish_log(const std::string& entry) {
    state_->push("log", entry);
}

void ViewServer::finish(int status) {
    state_->push("end", std::to_string(status));
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
    }
    state_->changed.notify_all();
}

}  // namespace simboard
