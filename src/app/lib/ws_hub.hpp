// The websocket progress channel: every web page connected to GET /ws receives every progress
// message of the bridge's long operations ({"percent":N}) and every text another page sends.
// The channel carries texts only: a page that sends a binary message is closed with 1003 and
// nothing of it is passed on.
//
// One process-wide `Hub` keeps the connected clients. Each client (`Conn`) has a send queue of
// 256 messages, one reader (the request's own task waits for it; the socket's work runs on the
// HTTP server's I/O thread) and one writer task. A client whose queue is full is dropped; the
// others go on.
//
//   util::SetProgressSink([](const std::string& m) { lib::GlHub().Broadcast(m); });
//   lib::ServeClient(lib::GlHub(), ioc, std::move(socket), request, stop);  // upgrade, serve
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace app::lib {

inline constexpr size_t kSendQueueSize = 256;           // messages waiting for one client
inline constexpr size_t kMaxMessageSize = 512;          // largest message read from a client
inline constexpr size_t kUpgradeBufferSize = 1024;      // read and write buffer of a connection
inline constexpr std::chrono::seconds kPongWait{60};    // read deadline, renewed by a pong
inline constexpr std::chrono::seconds kPingPeriod{54};  // a ping this often
inline constexpr std::chrono::seconds kWriteWait{10};   // deadline of every write

class Hub;

// One connected client: its send queue (filled by the hub) and its connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(size_t capacity = kSendQueueSize);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The hub's side of the send queue: a message is taken when there is room (false when the
  // queue is full or closed); once closed, the writer sends what is left, then a close.
  bool Offer(const std::string& message);
  void CloseSend();
  bool SendClosed() const;
  size_t Waiting() const;

 private:
  // Serves the upgraded connection until it ends: starts the writer, runs the reader on the
  // calling task.
  void Serve(Hub& hub);
  using Done = std::function<void(boost::beast::error_code)>;

  // Starts the reader on the socket's context and waits until it has failed.
  void readPump(Hub& hub);
  void StartReading(Hub& hub);
  void StartRead(Hub& hub);
  // Runs `fn` on the socket's context and waits for it.
  void OnIo(const std::function<void()>& fn);
  void writePump();
  // Sets the write deadline and writes one message (a text message, a ping or a close).
  bool write(std::function<void(Done)> start);
  // Closes the socket on its own task; pending reads and writes end with an error.
  void CloseConnection();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> send_;
  size_t capacity_;
  bool closed_ = false;
  platform::Clock::SteadyTime read_deadline_;
  bool op_done_ = false;
  boost::beast::error_code op_error_;
  // The code of the close the writer sends at the end (none: an empty close payload).
  boost::beast::websocket::close_code close_code_ = boost::beast::websocket::close_code::none;
  // A binary message came: nothing more of this client is broadcast. Reader's task only.
  bool refused_ = false;

  bool reader_done_ = false;

  // The socket's context (the HTTP server's, run by its I/O thread), and the connection, set
  // for the time of Serve: the connection is touched on that context only (both tasks post).
  boost::asio::io_context* ioc_ = nullptr;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>* ws_ = nullptr;
  boost::beast::flat_buffer read_buffer_{kUpgradeBufferSize};

  friend void ServeClient(Hub&, boost::asio::io_context&, boost::asio::ip::tcp::socket,
                          const boost::beast::http::request<boost::beast::http::string_body>&,
                          std::stop_token, const std::string&);
};

// The connected clients. All methods are safe for concurrent use and never wait for a client:
// a broadcast only offers the message to each send queue.
class Hub {
 public:
  void Register(const std::shared_ptr<Conn>& client);
  // Removes the client and closes its send queue; nothing when it is not registered.
  void Unregister(const std::shared_ptr<Conn>& client);
  // Offers the message to every client; a client whose queue is full is removed and its queue
  // closed. With no client the message is dropped. Bytes that are not UTF-8 are sent as
  // U+FFFD (messages go out as text frames).
  void Broadcast(const std::string& message);
  size_t Clients() const;
  // Messages waiting in all send queues (for tests and the log).
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Conn>> connections_;
};

// The process's hub, made on first use (the web application makes it before serving).
Hub& GlHub();

// A client's text as it is passed on to all: every line feed a blank, white space trimmed at
// both ends.
std::string CleanClientText(std::string_view text);

// Upgrades the request read by the HTTP server on `socket` (buffers of 1024 bytes, no
// compression, no handshake time-out) and serves the client until it goes or `stop` is
// requested. An upgrade that fails is answered by the upgrade itself (an HTTP error status)
// and written to the standard log. `request_id` goes into the upgrade's reply when not empty.
// `ioc` is the socket's context, run by another thread (the HTTP server's I/O thread).
void ServeClient(Hub& hub, boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                 const boost::beast::http::request<boost::beast::http::string_body>& request,
                 std::stop_token stop, const std::string& request_id = {});

}  // namespace app::lib
