#pragma once
// The service's scheduler as a desk test sees it: a loopback Beast server
// accepting WebSocket upgrades at /ws/master, recording what the desk sends
// and scripted by the test to send, ping, close or drop. Other paths go to
// an HTTP handler when one is set, else answer 404. It runs on its own
// thread, so tests may block on its waits; it uses Asio and Beast only, so it
// runs in the Windows test program under Wine too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnevo::test {

// What escaped one of the server's coroutines. The program that links the
// fake defines it: the test suite fails the running test, the dev service
// prints it.
void report_server_failure(const std::string& what);

inline constexpr char MASTER_PATH[] = "/ws/master";
inline constexpr std::chrono::milliseconds MASTER_WAIT{5000};

// The request line and headers of an upgrade request, as it arrived.
struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header, names compared without case.
    std::optional<std::string> header(const std::string& name) const;
};

// A plain HTTP request to a path other than the master's.
struct HttpExchange {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

struct HttpAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// Queues a text message on the connection that sent the message being handled.
using ReplyToDesk = std::function<void(std::string)>;

// Everything the master has seen, over all connections, in arrival order.
struct MasterRecord {
    std::vector<UpgradeRequest> upgrades;  // accepted and refused alike
    std::size_t connections = 0;           // sockets upgraded
    std::size_t disconnections = 0;        // upgraded sockets that have ended
    std::vector<std::string> texts;        // every text message, byte-exact
    std::vector<std::string> pings;        // the payload of every ping the desk sent
    std::vector<std::string> pongs;        // the payload of every pong the desk sent
    // The status code of every Close frame the desk sent; 0 for a frame without one.
    std::vector<std::uint16_t> close_frames;
};

class FakeMaster {
public:
    // Listens on 127.0.0.1:`port`; 0 lets the system choose.
    explicit FakeMaster(std::uint16_t port = 0);
    ~FakeMaster();
    FakeMaster(const FakeMaster&) = delete;
    FakeMaster& operator=(const FakeMaster&) = delete;

    std::uint16_t port() const;
    // ws://127.0.0.1:<port> followed by `path`.
    std::string url(const std::string& path = MASTER_PATH) const;

    // Upgrade requests are answered with `status` (and no upgrade) until this
    // is called again with nullopt.
    void refuse_upgrades(std::optional<unsigned> status);

    // While off, connections upgraded from then on answer nothing the desk
    // sends, as a master that hangs: its Close goes unanswered (and its pings
    // too). Its texts and Close frames are still recorded, and the connection
    // counts as ended once the desk drops TCP. Connections already open keep
    // their behaviour.
    void answer_closes(bool on);

    // Called on the server's thread for each text message, after it is
    // recorded; it may answer through `reply` or script with the calls below.
    void on_text(std::function<void(const std::string& text, const ReplyToDesk& reply)> handler);

    // Called on the server's thread for every plain HTTP request; none means 404.
    void on_http(std::function<std::optional<HttpAnswer>(const HttpExchange&)> handler);

    // Scripting the desk's connection. Each step is queued and carried out in
    // order on the connection that is open, or on the next one to open.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void ping(std::string payload = {});  // at most 125 bytes, as for every control frame
    void close();                         // a Close frame with status 1000 (normal)
    void drop();                          // ends the TCP connection without a Close frame
    // A Close frame with status 1000, then at once a TCP reset (no linger)
    // instead of waiting for the desk's answer, as a master tearing down in
    // a hurry does.
    void close_and_reset();

    MasterRecord record() const;
    // Waits until `done` holds for the record; false when `timeout` passed first.
    bool wait_until(const std::function<bool(const MasterRecord&)>& done,
                    std::chrono::milliseconds timeout = MASTER_WAIT) const;
    // The `n`th text message (counting from 1) once it has arrived.
    std::optional<std::string> wait_for_text(std::size_t n,
                                             std::chrono::milliseconds timeout = MASTER_WAIT) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnevo::test
