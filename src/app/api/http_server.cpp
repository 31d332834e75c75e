#include "app/api/http_server.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <exception>

#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The first read of a request takes what has come, up to this much.
constexpr size_t kFirstRead = 4096;
// The whole answer to a connection beyond the limit; it fits any socket's send buffer.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The interim answer to a request that waits before sending its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view ToStd(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// An HTTP/1.1 request must name its host, and no request may name two.
bool HostIsSound(const HttpRequest& head) {
  const size_t hosts = head.count(http::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

// "Expect: 100-continue" of an HTTP/1.1 request (an HTTP/1.0 client sends its body anyway).
bool WaitsForContinue(const HttpRequest& head) {
  auto it = head.find(http::field::expect);
  return head.version() >= 11 && it != head.end() &&
         cvnlib::EqualFold(ToStd(it->value()), "100-continue");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `name` in an "a=1&b=2" text; nullopt when absent.
std::optional<std::string> LookupForm(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = PercentDecode(pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

// Descriptors the process may still open: its limit less those open now; nullopt when
// either is unknown.
std::optional<size_t> FreeDescriptors() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  size_t open = 0;
  while (dirent* e = readdir(dir)) open += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  open -= open > 0 ? 1 : 0;  // the listing's own
  const auto limit = static_cast<size_t>(rl.rlim_cur);
  return limit > open ? limit - open : 0;
}

// The take-over cap for a connection cap: at most half of it, so the till's requests always
// find room beside the pages.
size_t TakeOverCapFor(const HttpServerLimits& limits, size_t cap) {
  return std::min(limits.max_taken_over, std::max<size_t>(cap / 2, 1));
}

bool IsQuietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::partial_message;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string JSONText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string JSONText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// --- Context ---

Context::Context(HttpRequest& request, std::string remote_address)
    : req_(request), remote_(std::move(remote_address)) {
  target_ = std::string(ToStd(req_.target()));
  size_t q = target_.find('?');
  path_ = target_.substr(0, q);
  if (q != std::string::npos) query_ = target_.substr(q + 1);
  res_.result(http::status::ok);
}

std::string_view Context::Method() const { return ToStd(req_.method_string()); }

std::string Context::Header(std::string_view name) const {
  for (const auto& field : req_) {
    if (cvnlib::EqualFold(ToStd(field.name_string()), name))
      return std::string(ToStd(field.value()));
  }
  return std::string();
}

std::string Context::QueryParam(std::string_view name) const {
  return LookupForm(query_, name).value_or(std::string());
}

std::string Context::FormValue(std::string_view name) const {
  std::string type = Header("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    if (auto v = LookupForm(req_.body(), name)) return *v;
  }
  return QueryParam(name);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  res_.set(beast::string_view(name.data(), name.size()),
           beast::string_view(value.data(), value.size()));
}

void Context::JSON(unsigned status, const nlohmann::ordered_json& value) {
  Blob(status, "application/json; charset=UTF-8", JSONText(value));
}

void Context::JSON(unsigned status, const nlohmann::json& value) {
  Blob(status, "application/json; charset=UTF-8", JSONText(value));
}

void Context::String(unsigned status, std::string text) {
  Blob(status, "text/plain; charset=UTF-8", text);
}

void Context::HTML(unsigned status, std::string html) {
  Blob(status, "text/html; charset=UTF-8", html);
}

void Context::Blob(unsigned status, std::string_view content_type, std::string_view data) {
  res_.result(status);
  SetHeader("Content-Type", content_type);
  res_.body().assign(data.data(), data.size());
}

void Context::NoContent(unsigned status) {
  res_.result(status);
  res_.body().clear();
}

// --- Connection ---

// A connection costs one descriptor, its socket: its I/O runs on the server's shared context
// (the I/O thread), and its thread only waits for that I/O and runs the handler, so a handler
// that blocks for minutes on the terminal holds up no other connection.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(HttpServer& server) : server_(server), stream_(server.io_) {}

  tcp::socket& Socket() { return stream_.socket(); }

  // From another thread: close the connection once it is idle (a read in progress or the
  // next one ends at once; the reply to a request in progress is still written).
  void RequestStop() {
    stopping_ = true;
    asio::post(server_.io_, [self = shared_from_this()] {
      if (self->reading_) self->stream_.cancel();
    });
  }

  void Run() {
    try {
      Serve();
    } catch (const std::exception& e) {
      cvnlib::LOGError("HTTP connection error %s", std::string(e.what()));
    }
    Close();
    done_ = true;
    // The finished thread is joined soon, not at the next accept.
    asio::post(server_.accept_ioc_, [&server = server_] {
      std::lock_guard<std::mutex> lk(server.mu_);
      server.ReapFinished();
    });
  }

  HttpServer& server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stopping_{false};

 private:
  using Done = std::function<void(beast::error_code)>;

  // Starts an operation of the stream on the I/O thread and waits for its end. A read does
  // not start once the server stops.
  beast::error_code Io(bool read, std::function<void(Done)> start) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      op_done_ = false;
    }
    auto finish = [this](beast::error_code ec) {
      reading_ = false;
      std::lock_guard<std::mutex> lk(mu_);
      op_done_ = true;
      op_ec_ = ec;
      cv_.notify_all();
    };
    asio::post(server_.io_, [this, read, start = std::move(start), finish] {
      if (read && stopping_) {
        finish(asio::error::operation_aborted);
        return;
      }
      reading_ = read;
      start(finish);
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return op_done_; });
    return op_ec_;
  }

  beast::error_code Write(HttpResponse& res) {
    http::serializer<false, http::string_body> sr(res);
    return Io(false, [this, &sr](Done done) {
      stream_.expires_never();  // as long as the client reads
      http::async_write(stream_, sr, [done](beast::error_code e, size_t) { done(e); });
    });
  }

  void WriteStatusAndClose(http::status status) {
    HttpResponse res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    (void)Write(res);
  }

  // Closes the socket (on the I/O thread, where its operations run).
  void Close() {
    (void)Io(false, [this](Done done) {
      beast::error_code ec;
      if (stream_.socket().is_open()) {
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
      }
      done({});
    });
  }

  void Serve() {
    beast::error_code ec;
    std::string remote;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    beast::flat_buffer buffer;
    const HttpServerLimits& limits = server_.limits_;
    for (;;) {
      if (stopping_) break;
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.body_limit);
      parser.header_limit(limits.header_limit);
      beast::error_code read_ec;
      // Idle until the request's first byte; from then on the head and the body each have
      // their own time limit, so a sender cannot hold the connection by trickling bytes.
      if (buffer.size() == 0) {
        read_ec = Io(true, [&](Done done) {
          stream_.expires_after(limits.idle_timeout);
          stream_.async_read_some(buffer.prepare(kFirstRead),
                                  [&buffer, done](beast::error_code e, size_t n) {
                                    buffer.commit(n);
                                    done(e);
                                  });
        });
        if (read_ec) break;
      }
      read_ec = Io(true, [&](Done done) {
        stream_.expires_after(limits.head_timeout);
        http::async_read_header(stream_, buffer, parser,
                                [done](beast::error_code e, size_t) { done(e); });
      });
      if (!read_ec && !HostIsSound(parser.get())) {
        WriteStatusAndClose(http::status::bad_request);
        break;
      }
      if (!read_ec && !parser.is_done() && WaitsForContinue(parser.get()) && buffer.size() == 0) {
        // The client holds the body back until it hears that it is wanted; a body over the
        // limit has been refused from the head already.
        read_ec = Io(false, [this, &limits](Done done) {
          stream_.expires_after(limits.body_timeout);
          asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                            [done](beast::error_code e, size_t) { done(e); });
        });
      }
      if (!read_ec && !parser.is_done()) {
        read_ec = Io(true, [&](Done done) {
          stream_.expires_after(limits.body_timeout);
          http::async_read(stream_, buffer, parser,
                           [done](beast::error_code e, size_t) { done(e); });
        });
      }
      if (read_ec) {
        if (read_ec == http::error::body_limit) {
          WriteStatusAndClose(http::status::payload_too_large);
        } else if (read_ec == http::error::header_limit) {
          WriteStatusAndClose(http::status::request_header_fields_too_large);
        } else if (read_ec.category() ==
                       http::make_error_code(http::error::end_of_stream).category() &&
                   !IsQuietEnd(read_ec)) {
          WriteStatusAndClose(http::status::bad_request);
        }
        break;
      }
      HttpRequest req = parser.release();
      Context ctx(req, remote);
      bool failed = false;
      try {
        server_.handler_(ctx);
      } catch (const std::exception& e) {
        cvnlib::LOGError("HTTP handler failed %s %s: %s", std::string(ctx.Method()),
                         std::string(ctx.RequestURI()), std::string(e.what()));
        failed = true;
      }
      if (failed) {
        WriteStatusAndClose(http::status::internal_server_error);
        break;
      }
      if (ctx.TakeOverRequest()) {
        if (!server_.StartTakeOver()) {
          WriteStatusAndClose(http::status::service_unavailable);
          break;
        }
        TakeOver(std::move(ctx.TakeOverRequest()), std::move(req));
        server_.EndTakeOver();
        return;
      }
      HttpResponse& res = ctx.Response();
      res.version(req.version());
      bool keep_alive = req.keep_alive() && !stopping_;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      if (Write(res) || !keep_alive) break;
    }
  }

  void TakeOver(TakeOverFn fn, HttpRequest req) {
    std::optional<tcp::socket> socket;
    (void)Io(false, [this, &socket](Done done) {
      socket.emplace(stream_.release_socket());
      done({});
    });
    try {
      fn(server_.io_, std::move(*socket), std::move(req), server_.stop_source_.get_token());
    } catch (const std::exception& e) {
      cvnlib::LOGError("HTTP connection error %s", std::string(e.what()));
    }
  }

  beast::tcp_stream stream_;
  bool reading_ = false;  // I/O thread only: a read is in progress
  std::mutex mu_;
  std::condition_variable cv_;
  bool op_done_ = false;
  beast::error_code op_ec_;
};

// --- HttpServer ---

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

HttpServer::HttpServer(Handler handler, HttpServerLimits limits)
    : handler_(std::move(handler)),
      limits_(limits),
      cap_(limits.max_connections),
      take_over_cap_(TakeOverCapFor(limits, cap_)),
      acceptor_(accept_ioc_),
      io_work_(io_.get_executor()) {
  io_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        cvnlib::LOGError("HTTP connection error %s", std::string(e.what()));
      }
    }
  });
}

HttpServer::~HttpServer() {
  Shutdown();
  io_work_.reset();
  io_.stop();
  io_thread_.join();
}

cvnlib::Err HttpServer::Listen(const std::string& address, uint16_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  if (listening_) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) {
    return cvnlib::NewErrByCode("HTTP", "listen tcp %s:%d: %s", address, port, ec.message());
  }
  tcp::endpoint endpoint(addr, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return cvnlib::NewErrByCode("HTTP", "listen tcp %s:%d: %s", address, port, ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
  // Every connection beyond the cap is answered 503 only while its socket can still be
  // accepted: the cap leaves the reserve of descriptors free whatever the limit.
  if (const std::optional<size_t> free = FreeDescriptors()) {
    const size_t room = *free > limits_.descriptor_reserve ? *free - limits_.descriptor_reserve : 0;
    if (room < limits_.max_connections) {
      cap_ = std::max<size_t>(room, 1);
      cvnlib::LOGInfo(
          "HTTP connections limited to %d: %d descriptors are free, %d kept for the rest", cap_,
          *free, limits_.descriptor_reserve);
    }
  }
  take_over_cap_ = TakeOverCapFor(limits_, cap_);
  return std::nullopt;
}

cvnlib::Err HttpServer::Serve() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shutting_down_) return std::nullopt;
    if (!listening_) return cvnlib::NewErrByCode("HTTP", "server is not listening");
    serving_ = true;
  }
  StartAccept();
  std::string failure;
  try {
    accept_ioc_.run();
  } catch (const std::exception& e) {
    failure = e.what();
    cvnlib::LOGError("HTTP accept loop failed %s", failure);
  }
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    serving_ = false;
    stopped = shutting_down_;
  }
  cv_.notify_all();
  if (stopped) return std::nullopt;
  // Nobody asked for the end: the process must not live on without answering.
  return cvnlib::NewErrByCode("HTTP", "accepting connections ended: %s",
                              failure.empty() ? std::string("the listener closed") : failure);
}

void HttpServer::InjectConnectionFaultsForTest(int count) { connection_faults_ = count; }

void HttpServer::RetryAcceptLater(const std::string& reason, std::shared_ptr<Connection> conn) {
  // One line when a run of failures starts; the wait grows while it lasts.
  if (failed_accepts_++ == 0) cvnlib::LOGError("HTTP accept error %s", reason);
  accept_wait_ = accept_wait_.count() == 0
                     ? limits_.accept_retry
                     : std::min(accept_wait_ * 2, limits_.accept_retry_longest);
  auto timer = std::make_shared<asio::steady_timer>(accept_ioc_, accept_wait_);
  timer->async_wait([this, timer, conn](const boost::system::error_code&) {
    if (!acceptor_.is_open()) return;
    if (conn)
      AcceptInto(conn);
    else
      StartAccept();
  });
}

void HttpServer::RefuseBusy(tcp::socket& socket) {
  if (refused_busy_++ == 0)
    cvnlib::LOGError("HTTP connections at the limit (%d): new ones are answered 503", cap_);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void HttpServer::StartAccept() {
  std::shared_ptr<Connection> conn;
  try {
    // Setting a connection up can fail (no memory; the injected faults stand for it).
    if (connection_faults_ > 0) {
      --connection_faults_;
      throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
    }
    conn = std::make_shared<Connection>(*this);
  } catch (const std::exception& e) {
    RetryAcceptLater(e.what(), nullptr);
    return;
  }
  AcceptInto(std::move(conn));
}

void HttpServer::AcceptInto(std::shared_ptr<Connection> conn) {
  acceptor_.async_accept(conn->Socket(), [this, conn](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors (EMFILE, ENFILE) and the like: the connection waits in the
      // listener's queue until a later try.
      RetryAcceptLater(ec.message(), conn);
      return;
    }
    if (failed_accepts_ > 0) {
      cvnlib::LOGInfo("HTTP accepting again after %d failed accepts", failed_accepts_);
      failed_accepts_ = 0;
    }
    accept_wait_ = std::chrono::milliseconds(0);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ReapFinished();
      if (shutting_down_) {
        // Closed with the connection object.
      } else if (connections_.size() >= cap_) {
        RefuseBusy(conn->Socket());
      } else {
        if (refused_busy_ > 0) {
          cvnlib::LOGInfo("HTTP connections below the limit again; %d were refused", refused_busy_);
          refused_busy_ = 0;
        }
        try {
          conn->thread_ = std::thread([conn] { conn->Run(); });
          connections_.push_back(conn);
        } catch (const std::system_error& e) {
          cvnlib::LOGError("HTTP connection thread failed %s", std::string(e.what()));
          boost::system::error_code ignored;
          conn->Socket().close(ignored);
        }
      }
    }
    StartAccept();
  });
}

void HttpServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done_) {
      if ((*it)->thread_.joinable()) (*it)->thread_.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpServer::StartTakeOver() {
  std::lock_guard<std::mutex> lk(mu_);
  if (taken_over_ >= take_over_cap_) {
    if (refused_take_overs_++ == 0)
      cvnlib::LOGError("HTTP websocket connections at the limit (%d): new ones are answered 503",
                       take_over_cap_);
    return false;
  }
  ++taken_over_;
  refused_take_overs_ = 0;
  return true;
}

void HttpServer::EndTakeOver() {
  std::lock_guard<std::mutex> lk(mu_);
  --taken_over_;
}

size_t HttpServer::ConnectionCap() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cap_;
}

size_t HttpServer::TakeOverCap() const {
  std::lock_guard<std::mutex> lk(mu_);
  return take_over_cap_;
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& c : connections_) n += c->done_ ? 0 : 1;
  return n;
}

void HttpServer::Shutdown() {
  std::lock_guard<std::mutex> whole(shutdown_mu_);  // a second caller waits for the first
  std::unique_lock<std::mutex> lk(mu_);
  shutting_down_ = true;
  asio::post(accept_ioc_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  cv_.wait(lk, [this] { return !serving_; });
  // Serve never ran (or has ended): nobody else touches the acceptor now.
  boost::system::error_code ec;
  acceptor_.close(ec);
  stop_source_.request_stop();
  std::list<std::shared_ptr<Connection>> conns;
  conns.swap(connections_);
  lk.unlock();
  for (auto& c : conns) c->RequestStop();
  for (auto& c : conns) {
    if (c->thread_.joinable() && c->thread_.get_id() != std::this_thread::get_id()) {
      c->thread_.join();
    } else if (c->thread_.joinable()) {
      c->thread_.detach();  // a handler stopping its own server: it ends right after
    }
  }
}

}  // namespace app::api
