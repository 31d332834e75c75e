// A small HTTP/1.1 client for the tests, and a fixture that serves an application on a
// loopback port of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "cvnlib/log.hpp"

namespace webtest {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Holds one response in plain types. A header sent more than once keeps its last value, because
// Connection::Send assigns by name.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // The name must be given in lower case, as the keys are. An absent header and an empty one both
  // give "", so use Has() to tell them apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection; requests on it reuse it (keep-alive).
class Connection {
 public:
  // ioc_ is declared before socket_ because the socket needs it for its whole life. A refused
  // connection throws.
  explicit Connection(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  Reply Send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = "") {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces, so a caller can override Host, and a name given twice keeps its last value.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Adds Content-Length after the caller's headers, so it replaces one given there. An empty
    // POST still gets "Content-Length: 0".
    if (!body.empty() || method == "POST") req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Raises Beast's default limit for response bodies to 64 MiB, so large downloads can be read
    // whole.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply may announce a length yet carries no body; without this the read would wait for
    // bytes that do not come.
    if (method == "HEAD") parser.skip(true);
    // The read may take in more than one message. buffer_ is a member so that the surplus is kept
    // for the next Send.
    http::read(socket_, buffer_, parser);
    auto res = parser.release();
    Reply out;
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    return out;
  }
  // True when the server has closed the connection (a read gives end of stream).
  bool ClosedByPeer() {
    beast::error_code ec;
    char c;
    // Blocks until a byte or the close arrives, and a byte that arrives is consumed. Bytes already
    // held in buffer_ are not looked at.
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Waits (really) until `pred` holds, at most a few seconds.
template <class P>
bool WaitFor(P pred) {
  // 500 rounds of 10 ms are about 5 seconds; the last call after the loop covers a change during
  // the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline Reply Send(uint16_t port, const std::string& method, const std::string& target,
                  const Headers& headers = {}, const std::string& body = "") {
  Connection c(port);
  return c.Send(method, target, headers, body);
}

// Collects log lines.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the capture must stay in place until the destructor puts the
    // previous output back. Nested captures have to end in reverse order.
    prev_ = cvnlib::SetLogOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { cvnlib::SetLogOutput(prev_); }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  cvnlib::LogOutput prev_;
  std::mutex mu_;
  std::string text_;
};

// Serves a fresh application on 127.0.0.1 with a port of its own.
class ServedApp {
 public:
  // Port 0 lets the system pick a free port. Listen runs before the thread starts, so port() is
  // known and clients can connect as soon as the constructor returns.
  ServedApp() {
    app = app::api::NewApp({.listen = "127.0.0.1:0"});
    server = std::make_unique<app::api::HttpServer>(app->Handler());
    cvnlib::Err err = server->Listen("127.0.0.1", 0);
    if (err) ADD_FAILURE() << err->Error();
    serve = std::thread([this] {
      cvnlib::Err e = server->Serve();
      if (e) ADD_FAILURE() << e->Error();
    });
  }
  ~ServedApp() { Stop(); }
  // Shutdown makes Serve return, which lets the join finish. The joinable test allows a test to
  // call Stop itself before the destructor does; a thread still joinable at destruction would end
  // the process.
  void Stop() {
    if (server) server->Shutdown();
    if (serve.joinable()) serve.join();
  }
  uint16_t port() const { return server->Port(); }

  std::shared_ptr<app::api::App> app;
  std::unique_ptr<app::api::HttpServer> server;
  std::thread serve;
};

}  // namespace webtest
