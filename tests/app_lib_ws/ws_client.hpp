// A websocket client for the tests: its own task runs the socket, so the test thread only
// queues sends and takes what has arrived. A client that is not told to read never reads
// (and so never answers a ping, and lets the server's writes pile up).
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class WsClient {
 public:
  struct Options {
    std::string origin;      // sent as Origin when not empty
    int receive_buffer = 0;  // SO_RCVBUF before connecting (0: the system's)
  };

  WsClient(uint16_t port, Options options) : ws_(ioc_) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (options.receive_buffer > 0) {
      const int size = options.receive_buffer;
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.set_option(
        websocket::stream_base::decorator([o = options.origin](websocket::request_type& r) {
          if (!o.empty()) r.set(beast::http::field::origin, o);
        }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(mu_);
      ++pings_;
      cv_.notify_all();
    });
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    status_ = res.result_int();
    if (ec) {
      error_ = ec.message();
      return;
    }
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
  }
  explicit WsClient(uint16_t port) : WsClient(port, Options{}) {}

  ~WsClient() {
    if (thread_.joinable()) {
      asio::post(ioc_, [this] {
        beast::error_code ec;
        ws_.next_layer().close(ec);
        work_.reset();
      });
      thread_.join();
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned status() const { return status_; }  // of the upgrade's reply

  // Reads messages from now on (answering pings as it goes) until the connection ends.
  void StartReading() {
    asio::post(ioc_, [this] { ReadNext(); });
  }

  // Sends a text message (the bytes as given, UTF-8 or not) or a binary one.
  void Send(std::string text, bool binary = false) {
    asio::post(ioc_, [this, binary, text = std::make_shared<std::string>(std::move(text))] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(*text), [text](beast::error_code, size_t) {});
    });
  }

  // The next message read, waiting at most a few real seconds.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !messages_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  // True once reading has ended (the server closed the connection), within a few seconds.
  bool WaitClosed(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The code of the server's close message, once reading has ended (0: none came).
  unsigned CloseCode() {
    std::lock_guard lock(mu_);
    return close_code_;
  }
  bool WaitPings(int n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pings_ >= n; });
  }
  // Bytes the server sent that wait in this client's socket, unread; for a client that has
  // not started reading (its task does not touch the socket then).
  size_t Unread() {
    int n = 0;
    if (::ioctl(ws_.next_layer().native_handle(), FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
  }
  size_t Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
        cv_.notify_all();
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      ++received_;
      buffer_.consume(buffer_.size());
      cv_.notify_all();
      ReadNext();
    });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::string error_;
  unsigned status_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  size_t received_ = 0;
  bool closed_ = false;
  unsigned close_code_ = 0;
  int pings_ = 0;
};

}  // namespace wstest
