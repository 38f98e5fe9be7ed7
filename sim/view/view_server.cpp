// SPDX-License-Identifier: MIT
#include "view_server.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/board.h"
#include "clock/simclock_host.h"
#include "device_table.h"
#include "event_feed.h"
#include "http_host.h"

namespace simboard {

extern const char* const kViewPage;
extern const char* const kViewStyle;
extern const char* const kViewScript;
extern const char* const kViewWorker;

namespace {

using nlohmann::json;

// How often the board's state and waveforms are taken, and how often each page is sent news.
constexpr auto kStateInterval = std::chrono::milliseconds(100);
constexpr auto kStreamInterval = std::chrono::milliseconds(50);
// Pages that may follow the run at once; the next one is told to come back later.
constexpr int kMaxStreams = 16;
// News sent to one page at a time, so that a late page catches up in pieces.
constexpr size_t kStreamBudget = 512 * 1024;

constexpr std::string_view kStateHead = "event: state\ndata: ";

constexpr double kSlowest = 0.1;
constexpr double kFastest = 100;

// The pace achieved is board time over real time across this much of the latest real time.
constexpr int64_t kAchievedWindowNs = 2'000'000'000;
constexpr int64_t kAchievedShortestNs = 500'000'000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Board time against real time, over the last seconds of a pace that stayed as it is: what
// the program achieves, which a program too slow for the pace asked keeps below it.
class AchievedPace {
  public:
    // Begins anew: the pace changed, or stands paused.
    void restart() { samples_.clear(); }
    void add(int64_t real_ns, uint64_t board_ns, uint64_t activity) {
        samples_.push_back({real_ns, board_ns, activity});
        while (samples_.size() > 2 && real_ns - samples_[1].real_ns >= kAchievedWindowNs) {
            samples_.pop_front();
        }
    }
    // Board time per real time, or a negative number while the samples span too little.
    double speed() const {
        if (samples_.size() < 2 ||
            samples_.back().real_ns - samples_.front().real_ns < kAchievedShortestNs) {
            return -1;
        }
        return static_cast<double>(samples_.back().board_ns - samples_.front().board_ns) /
               static_cast<double>(samples_.back().real_ns - samples_.front().real_ns);
    }
    // Whether the program slept or read the clock meanwhile (rather than waiting on something
    // else, which holds board time too).
    bool active() const {
        return samples_.size() >= 2 && samples_.back().activity != samples_.front().activity;
    }

  private:
    struct Sample {
        int64_t real_ns;
        uint64_t board_ns;
        uint64_t activity;
    };
    std::deque<Sample> samples_;
};

constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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
bool same_token(std::string_view given, const std::string& token) {
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

// The value of one cookie in a Cookie header, or an empty text.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
    }
    return {};
}

// Where one page stands in each feed.
struct Cursor {
    uint64_t log = 0;
    uint64_t output = 0;
    uint64_t waves = 0;
    uint64_t state = 0;
    bool hello_sent = false;
    std::vector<EventFeed::Piece> pieces;  // of the write being made
};

// "L.O.W" of a reconnecting page's Last-Event-ID.
Cursor parse_cursor(const std::string& text) {
    Cursor cursor;
    unsigned long long log = 0;
    unsigned long long output = 0;
    unsigned long long waves = 0;
    if (std::sscanf(text.c_str(), "%llu.%llu.%llu", &log, &output, &waves) == 3) {
        cursor.log = log;
        cursor.output = output;
        cursor.waves = waves;
    }
    return cursor;
}

// The board as the page reads it: one JSON object.
std::string board_json(const BoardSnapshot& board) {
    json lines = json::array();
    for (const BoardSnapshot::LineState& line : board.lines) {
        json entry = {{"line", line.number},
                      {"exported", line.exported},
                      {"direction", line.output ? "out" : "in"},
                      {"level", line.level},
                      {"edge", line.edge},
                      {"active_low", line.active_low}};
        if (!line.model.empty()) {
            entry["model"] = line.model;
        }
        if (!line.requested_by.empty()) {
            entry["requested_by"] = line.requested_by;
        }
        if (!line.inputs.empty()) {
            entry["inputs"] = line.inputs;
        }
        lines.push_back(entry);
    }
    json devices = json::array();
    for (const BoardSnapshot::DeviceState& device : board.i2c) {
        devices.push_back(
            {{"address", device.address}, {"model", device.model}, {"inputs", device.inputs}});
    }
    return json({{"t_ns", board.t_ns},
                 {"lines", lines},
                 {"i2c", devices},
                 {"i2c_bus", board.i2c_bus}})
        .dump();
}

}  // namespace

struct ViewServer::State {
    HttpHost server;
    std::thread ticker;
    std::string token;
    std::string page;  // the page, named after the run
    std::string cookie_name;
    std::vector<std::string> hosts;    // the Host headers this server answers to
    std::vector<std::string> origins;  // the origins a page of it has
    int port = 0;
    Board* board = nullptr;
    simclock::VirtualClock* clock = nullptr;
    std::string hello;
    std::function<void()> after_control;

    std::mutex pace_mutex;  // one change of the pace at a time
    std::mutex tick_mutex;  // one taking of the state at a time
    EventFeed log{"log", 20000, 8 << 20};
    EventFeed output{"output", 4000, 1 << 20};
    EventFeed waves{"waves", 600, 8 << 20};

    std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    // The state as the event every page is sent, and as /state answers it.
    std::shared_ptr<const std::string> state_event;
    std::string_view state_json;
    uint64_t state_number = 0;
    uint64_t state_waves_end = 0;  // the waveforms' pieces taken before the state
    int64_t waves_from = -1;
    bool finished = false;
    int exit_status = 0;
    bool viewer_seen = false;
    std::atomic<int> streams{0};
    std::atomic<bool> clock_released{false};  // a stop signal let board time run free
    bool served_shell = false;                // the run serves the command's shell writes

    std::mutex achieved_mutex;  // guards what follows
    AchievedPace achieved;
    uint64_t achieved_for = 0;  // the speed asked (in thousandths) it is measured against

    bool finished_now() {
        std::lock_guard lock(mutex);
        return finished;
    }

    bool allowed_host(const httplib::Request& request) const {
        std::string host = request.get_header_value("Host");
        return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    }

    bool allowed_origin(const httplib::Request& request) const {
        if (!request.has_header("Origin")) {
            return true;  // not a browser: the token or cookie still has to come with it
        }
        std::string origin = request.get_header_value("Origin");
        return std::find(origins.begin(), origins.end(), origin) != origins.end();
    }

    bool page_token(const httplib::Request& request) const {
        return request.path == "/" && request.has_param("token") &&
               same_token(request.get_param_value("token"), token);
    }

    bool authorised(const httplib::Request& request) const {
        if (same_token(cookie_value(request.get_header_value("Cookie"), cookie_name), token) ||
            same_token(request.get_header_value("X-Board-Token"), token)) {
            return true;
        }
        return request.method == "GET" && page_token(request);
    }

    // Every line's level changes from `from` on, as one piece of the waveforms; empty when
    // there are none.
    std::string waves_piece(int64_t from, int64_t& now) const {
        std::map<int, std::vector<std::pair<int64_t, int>>> levels;
        now = board->levels_from(from, levels);
        json lines = json::object();
        for (const auto& [number, changes] : levels) {
            if (changes.empty()) {
                continue;
            }
            json list = json::array();
            for (const auto& [t, level] : changes) {
                list.push_back({t, level});
            }
            lines[std::to_string(number)] = std::move(list);
        }
        return lines.empty() ? std::string()
                             : json({{"from", from}, {"to", now}, {"lines", lines}}).dump();
    }

    // Takes the board's state and the waveforms' news, for every page alike. A piece with no
    // change is not kept, so that a run that stands still does not push its history out.
    void tick() {
        std::lock_guard taking(tick_mutex);
        int64_t now = 0;
        std::string piece = waves_piece(waves_from, now);
        if (!piece.empty()) {
            waves.push(std::move(piece));
            waves_from = now;
        }

        json pace = {{"virtual", clock != nullptr}};
        if (clock != nullptr) {
            simclock::Pace p = clock->pace();
            pace["speed"] = static_cast<double>(p.speed_milli) / 1000;
            pace["paused"] = p.paused;
            pace["stopping"] = clock_released.load();
            pace["shell"] = served_shell ? "served" : "real";
            // The pace achieved since the pace was last set, while the command runs.
            std::lock_guard measuring(achieved_mutex);
            if (p.paused || finished_now() || p.speed_milli != achieved_for) {
                achieved.restart();
                achieved_for = p.speed_milli;
            }
            if (!p.paused && !finished_now()) {
                achieved.add(steady_ns(), clock->now_ns(), clock->sleeps() + clock->clock_reads());
            }
            double speed = achieved.speed();
            pace["achieved"] = speed >= 0 ? json(std::round(speed * 100) / 100) : json(nullptr);
            pace["active"] = achieved.active();
        }
        // The waveforms are complete up to `waves_to` once the pieces before this state are in.
        std::string text = std::string(kStateHead) + "{\"board\":" + board_json(board->snapshot()) +
                           ",\"pace\":" + pace.dump() + ",\"waves_to\":" + std::to_string(now);
        const uint64_t waves_end = waves.end();
        std::lock_guard lock(mutex);
        text += ",\"status\":" + (finished ? std::to_string(exit_status) : "null") + "}\n\n";
        state_waves_end = waves_end;
        state_event = std::make_shared<const std::string>(std::move(text));
        state_json = std::string_view(*state_event)
                         .substr(kStateHead.size(), state_event->size() - kStateHead.size() - 2);
        ++state_number;
    }

    // One write of news to a page: false when the page is gone. The feeds' events are sent
    // from the bytes every page shares.
    bool send_news(Cursor& cursor, httplib::DataSink& sink) {
        std::string head;
        if (!cursor.hello_sent) {
            cursor.hello_sent = true;
            head = "event: hello\ndata: " + hello + "\n\n";
            if (cursor.waves == 0) {
                // A new page: the whole waveform so far, then the pieces that follow it.
                std::lock_guard taking(tick_mutex);
                int64_t now = 0;
                std::string piece = waves_piece(-1, now);
                if (!piece.empty()) {
                    head.append("event: waves\ndata: ").append(piece).append("\n\n");
                }
                cursor.waves = waves.end();
            }
        }
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kStreamInterval, [&] { return server.stopping(); });
        }
        size_t budget = kStreamBudget;
        cursor.pieces.clear();
        waves.read(cursor.waves, budget, cursor.pieces);
        output.read(cursor.output, budget, cursor.pieces);
        log.read(cursor.log, budget, cursor.pieces);
        std::shared_ptr<const std::string> state;
        bool ended = false;
        int status = 0;
        {
            std::lock_guard lock(mutex);
            // A state follows the waveforms' pieces it was taken after.
            if (cursor.state != state_number && cursor.waves >= state_waves_end) {
                cursor.state = state_number;
                state = state_event;
            }
            ended = finished && cursor.log == log.end() && cursor.output == output.end() &&
                    cursor.waves == waves.end() && cursor.state == state_number;
            status = exit_status;
        }
        std::string tail;
        if (ended) {
            tail = "event: end\ndata: " + std::to_string(status) + "\n\n";
        }
        tail.append("id: " + std::to_string(cursor.log) + "." + std::to_string(cursor.output) +
                    "." + std::to_string(cursor.waves) + "\n\n");
        auto write = [&sink](std::string_view text) {
            return text.empty() || sink.write(text.data(), text.size());
        };
        bool written = write(head);
        for (const EventFeed::Piece& piece : cursor.pieces) {
            written = written && write(piece.text());
        }
        cursor.pieces.clear();  // lets go of the chunks
        if (!written || (state && !write(*state)) || !write(tail)) {
            return false;
        }
        if (ended || server.stopping()) {
            sink.done();
        }
        return true;
    }

    // The board's value change dump of the run so far (as --vcd writes it at the end), made in
    // a file of memory that the board writes through its path.
    bool value_change_dump(std::string& dump, std::string& error) {
        bool ended = false;
        {
            std::lock_guard lock(mutex);
            ended = finished;
        }
        int fd = memfd_create("simboard-vcd", MFD_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        int64_t stopped_at = -1;
        bool written = ended ? board->write_vcd(path, {}, stopped_at, error)
                             : board->write_vcd_so_far(path, error);
        struct stat st {};
        if (written && fstat(fd, &st) == 0) {
            dump.resize(static_cast<size_t>(st.st_size));
            written = pread(fd, dump.data(), dump.size(), 0) == st.st_size;
            if (!written) {
                error = std::strerror(errno);
            }
        }
        ::close(fd);
        return written;
    }

    // "speed F", "pause", "resume", "step SECONDS": the page's hold on board time.
    std::string pace_command(std::string_view command) {
        std::lock_guard pacing(pace_mutex);
        if (clock == nullptr) {
            return "error: the run keeps real time, which cannot be paced";
        }
        if (clock_released) {
            return "error: the command is being stopped: board time runs free until it ends";
        }
        double value = 0;
        std::string text(command);
        char extra = 0;
        if (command == "pause") {
            clock->pause();
        } else if (command == "resume") {
            clock->resume();
        } else if (std::sscanf(text.c_str(), "speed %lf %c", &value, &extra) == 1) {
            if (!(value >= kSlowest && value <= kFastest)) {
                return "error: the speed goes from 0.1 to 100";
            }
            clock->set_speed(value);
        } else if (std::sscanf(text.c_str(), "step %lf %c", &value, &extra) == 1) {
            if (!(value > 0 && value <= 3600)) {
                return "error: a step lasts more than 0 and at most 3600 seconds";
            }
            if (!clock->pace().paused) {
                return "error: board time steps only while it is paused";
            }
            clock->step(static_cast<uint64_t>(std::llround(value * 1e9)));
        } else {
            return "error: the clock takes 'speed FACTOR', 'pause', 'resume' or 'step SECONDS'";
        }
        {
            std::lock_guard measuring(achieved_mutex);
            achieved.restart();
        }
        tick();
        return "ok";
    }
};

ViewServer::ViewServer() : state_(std::make_unique<State>()) {}

ViewServer::~ViewServer() {
    State& s = *state_;
    s.server.stop();
    {
        std::lock_guard lock(s.mutex);
        s.changed.notify_all();
    }
    if (s.ticker.joinable()) {
        s.ticker.join();
    }
}

bool ViewServer::start(Board& board, int port, const std::vector<std::string>& command,
                       simclock::VirtualClock* clock, bool served_shell,
                       std::function<void()> after_control, std::string& error) {
    State& s = *state_;
    s.served_shell = served_shell;
    s.after_control = std::move(after_control);
    s.token = make_token();
    // The page names the worker its tabs share after the run, so that tabs of an earlier run
    // on the same port keep theirs.
    s.page = kViewPage;
    const std::string run_mark = "{{run}}";
    s.page.replace(s.page.find(run_mark), run_mark.size(), make_token().substr(0, 16));
    s.board = &board;
    s.clock = clock;
    // The module to draw, from the program's own table, read by its own option parser.
    s.hello = json({{"command", command},
                    {"device", listed_device(command)},
                    {"clock", clock != nullptr ? "virtual" : "real"}})
                  .dump(-1, ' ', false, json::error_handler_t::replace);
    s.port = s.server.listen_loopback(port, error);
    if (s.port < 0) {
        return false;
    }
    std::string port_text = std::to_string(s.port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
        s.hosts.push_back(std::string(name) + ":" + port_text);
        s.origins.push_back("http://" + s.hosts.back());
    }
    // Cookies are kept per host, not per port: each board's has a name of its own.
    s.cookie_name = "simboard-" + port_text;

    s.server.set_payload_max_length(HttpHost::kMaxBody);
    s.server.set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cross-Origin-Resource-Policy", "same-origin"},
                                  {"Cross-Origin-Opener-Policy", "same-origin"},
                                  {"Cache-Control", "no-store"}});
    s.server.set_pre_routing_handler(
        [&s](const httplib::Request& request, httplib::Response& response) {
            const char* refusal = nullptr;
            if (!s.allowed_host(request)) {
                refusal = "forbidden: this server answers to 127.0.0.1, localhost and [::1] only";
            } else if (request.method != "GET" && !s.allowed_origin(request)) {
                refusal = "forbidden: a page of another site may not send input to the board";
            } else if (!s.authorised(request)) {
                refusal = "forbidden: open the address simboard printed, token included";
            }
            if (refusal == nullptr) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 403;
            response.set_content(std::string(refusal) + "\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        });
    s.server.Get("/", [&s](const httplib::Request& request, httplib::Response& response) {
        if (s.page_token(request)) {
            // The page drops the token from its address; the cookie serves from then on.
            response.set_header("Set-Cookie", s.cookie_name + "=" + s.token +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
        }
        response.set_content(s.page, "text/html; charset=utf-8");
    });
    s.server.Get("/page.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kViewStyle, "text/css; charset=utf-8");
    });
    s.server.Get("/page.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kViewScript, "text/javascript; charset=utf-8");
    });
    s.server.Get("/stream.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kViewWorker, "text/javascript; charset=utf-8");
    });
    s.server.Get("/waves.vcd", [&s](const httplib::Request&, httplib::Response& response) {
        std::string dump;
        std::string problem;
        if (!s.value_change_dump(dump, problem)) {
            response.status = 500;
            response.set_content("cannot make the value change dump: " + problem + "\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        response.set_header("Content-Disposition", "attachment; filename=\"simboard.vcd\"");
        response.set_content(dump, "application/octet-stream");
    });
    s.server.Get("/state", [&s](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(s.mutex);
        response.set_content(s.state_json.data(), s.state_json.size(), "application/json");
    });
    s.server.Post("/control", [&s](const httplib::Request& request, httplib::Response& response) {
        std::string answer = s.board->control(request.body);
        if (s.after_control) {
            s.after_control();
        }
        response.status = answer.rfind("ok", 0) == 0 ? 200 : 400;
        response.set_content(answer + "\n", "text/plain; charset=utf-8");
    });
    s.server.Post("/clock", [&s](const httplib::Request& request, httplib::Response& response) {
        std::string answer = s.pace_command(request.body);
        response.status = answer == "ok" ? 200 : (s.clock == nullptr ? 409 : 400);
        response.set_content(answer + "\n", "text/plain; charset=utf-8");
    });
    s.server.Get("/events", [&s](const httplib::Request& request, httplib::Response& response) {
        if (++s.streams > kMaxStreams) {
            --s.streams;
            response.status = 503;
            response.set_header("Retry-After", "5");
            response.set_content(
                "busy: " + std::to_string(kMaxStreams) + " pages follow this run already\n",
                "text/plain; charset=utf-8");
            return;
        }
        {
            std::lock_guard lock(s.mutex);
            s.viewer_seen = true;
        }
        s.changed.notify_all();
        // A reconnecting page continues where it was; a new one starts at the oldest kept.
        auto cursor =
            std::make_shared<Cursor>(parse_cursor(request.get_header_value("Last-Event-ID")));
        response.set_chunked_content_provider(
            "text/event-stream",
            [&s, cursor](size_t, httplib::DataSink& sink) { return s.send_news(*cursor, sink); },
            [&s](bool) { --s.streams; });
    });

    s.tick();
    s.ticker = std::thread([&s] {
        while (!s.server.stopping()) {
            {
                std::unique_lock lock(s.mutex);
                s.changed.wait_for(lock, kStateInterval, [&] { return s.server.stopping(); });
            }
            s.tick();
        }
    });
    s.server.start();
    return true;
}

std::string ViewServer::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

bool ViewServer::wait_for_viewer(const std::function<bool()>& give_up) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!s.viewer_seen) {
        if (give_up()) {
            return false;
        }
        s.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

void ViewServer::publish_output(std::string_view text) {
    state_->output.push(LogValue(text).text());  // as the log writes a text
}

void ViewServer::publish_log(const std::string& entry) {
    state_->log.push(entry);
}

void ViewServer::release_clock() {
    State& s = *state_;
    if (s.clock == nullptr || s.clock_released.exchange(true)) {
        return;
    }
    std::lock_guard pacing(s.pace_mutex);
    s.clock->set_speed(0);
    s.clock->resume();
    s.tick();
}

void ViewServer::finish(int status) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.finished = true;
        s.exit_status = status;
    }
    s.tick();
    s.changed.notify_all();
}

void ViewServer::see_pages_off(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(s.mutex);
    s.changed.notify_all();
    // A page's stream ends once it has been sent the end.
    while (s.streams > 0 && std::chrono::steady_clock::now() < deadline) {
        s.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace simboard
