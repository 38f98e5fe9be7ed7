// SPDX-License-Identifier: MIT
// cpp-httplib's request handling on connections the view keeps itself, so that no client can
// hold the server: one thread gathers every request head under a deadline (a socket that sends
// slowly, or nothing, holds no thread), refuses heads and bodies beyond their bounds at the
// door, and hands each complete request to a thread of its own, a bounded number at a time. A
// kept-alive connection goes back to the gatherer between requests.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

namespace simboard {

class HttpHost : public httplib::Server {
  public:
    // Bounds of a request, checked before any handler runs.
    static constexpr size_t kMaxHead = 8192;
    static constexpr size_t kMaxBody = 4096;

    HttpHost();
    ~HttpHost() override;
    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) without SO_REUSEPORT, so that no second
    // server can take connections meant for this one. Returns the port, or -1 with `error`.
    int listen_loopback(int port, std::string& error);
    // Serves from threads of its own until stop().
    void start();
    // Closes the listener, ends the gathering and waits for the requests in progress.
    void stop();
    bool stopping() const;

  private:
    struct Gate;
    bool serve_request(httplib::Stream& stream, bool last, bool& closed);
    std::unique_ptr<Gate> gate_;
};

}  // namespace simboard
