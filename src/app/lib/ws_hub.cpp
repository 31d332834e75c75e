#include "app/lib/ws_hub.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "cvnlib/format.hpp"
#include "cvnlib/strings.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace app::lib {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket>;

namespace {

// White space as the page's texts may carry it: ASCII blanks and the Unicode space marks.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text as a text frame may carry it: every byte that does not start a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF) becomes U+FFFD, since a
// browser fails the whole connection on one bad frame.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t len = cvnlib::WellFormedUTF8Length(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string CleanClientText(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (!IsSpaceRune(cvnlib::NextRune(s, i))) {
      if (first == s.size()) first = start;
      last = i;
    }
  }
  if (first == s.size()) return std::string();
  return s.substr(first, last - first);
}

// --- Conn ---

Conn::Conn(size_t capacity)
    : capacity_(capacity), read_deadline_(platform::GetClock().SteadyNow() + kPongWait) {}

bool Conn::Offer(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || send_.size() >= capacity_) return false;
    send_.push_back(message);
  }
  cv_.notify_all();
  return true;
}

void Conn::CloseSend() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Conn::SendClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Conn::Waiting() const {
  std::lock_guard lock(mu_);
  return send_.size();
}

void Conn::CloseConnection() {
  asio::post(*ioc_, [self = shared_from_this()] {
    if (self->ws_ == nullptr) return;  // served and gone
    beast::error_code ec;
    self->ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    self->ws_->next_layer().close(ec);
  });
}

void Conn::Serve(Hub& hub) {
  {
    // The reader's deadline runs from here, before the writer starts watching it.
    std::lock_guard lock(mu_);
    read_deadline_ = platform::GetClock().SteadyNow() + kPongWait;
  }
  hub.Register(shared_from_this());
  std::thread writer;
  try {
    writer = std::thread([self = shared_from_this()] { self->writePump(); });
  } catch (const std::system_error& e) {
    cvnlib::LOGError("websocket writer failed %s", std::string(e.what()));
    hub.Unregister(shared_from_this());
    OnIo([this] {
      beast::error_code ec;
      ws_->next_layer().close(ec);
      ws_ = nullptr;
    });
    return;
  }
  readPump(hub);
  writer.join();
  // Whatever ended the client, it is gone from the hub now.
  hub.Unregister(shared_from_this());
  // A close that comes later (the server's stop) finds nothing to do.
  OnIo([this] { ws_ = nullptr; });
}

void Conn::OnIo(const std::function<void()>& fn) {
  std::promise<void> ran;
  asio::post(*ioc_, [&fn, &ran] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

void Conn::readPump(Hub& hub) {
  // The socket's work (this reader, the writer's writes, the closes) runs on the server's I/O
  // thread; this task waits until the reader has failed.
  asio::post(*ioc_, [this, &hub, self = shared_from_this()] { StartReading(hub); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reader_done_; });
}

void Conn::StartReading(Hub& hub) {
  // Every pong renews the read deadline, which the writer watches on the process clock.
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    {
      std::lock_guard lock(mu_);
      const auto now = platform::GetClock().SteadyNow();
      // A pong after the deadline comes too late: the read has run out, whether or not the
      // writer has seen it yet.
      if (now >= read_deadline_) return;
      read_deadline_ = now + kPongWait;
    }
    cv_.notify_all();
  });
  StartRead(hub);
}

void Conn::StartRead(Hub& hub) {
  ws_->async_read(read_buffer_,
                  [this, &hub, self = shared_from_this()](beast::error_code ec, size_t) {
                    if (ec) {
                      // Over the limit, the deadline, a close from the client, a broken connection:
                      // the client ends silently.
                      hub.Unregister(self);
                      beast::error_code ignored;
                      ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                      ws_->next_layer().close(ignored);
                      {
                        std::lock_guard lock(mu_);
                        reader_done_ = true;
                      }
                      cv_.notify_all();
                      return;
                    }
                    std::string text = beast::buffers_to_string(read_buffer_.data());
                    read_buffer_.consume(read_buffer_.size());
                    if (ws_->got_binary()) {
                      // The channel carries texts only: the sender is closed with "unsupported
                      // data", and nothing of it goes to the others. Reading goes on for the
                      // client's answer to the close.
                      {
                        std::lock_guard lock(mu_);
                        close_code_ = websocket::close_code::unknown_data;
                      }
                      refused_ = true;
                      hub.Unregister(self);
                    } else if (!refused_) {
                      hub.Broadcast(CleanClientText(text));
                    }
                    StartRead(hub);
                  });
}

bool Conn::write(std::function<void(Done)> start) {
  const auto deadline = platform::GetClock().SteadyNow() + kWriteWait;
  {
    std::lock_guard lock(mu_);
    op_done_ = false;
  }
  asio::post(*ioc_, [this, start = std::move(start), self = shared_from_this()] {
    start([this, self](beast::error_code ec) {
      {
        std::lock_guard lock(mu_);
        op_done_ = true;
        op_error_ = ec;
      }
      cv_.notify_all();
    });
  });
  std::unique_lock lock(mu_);
  if (platform::WaitUntil(cv_, lock, deadline, [this] { return op_done_; })) return !op_error_;
  // Past the write deadline: the connection is closed, which ends the write too.
  lock.unlock();
  CloseConnection();
  lock.lock();
  cv_.wait(lock, [this] { return op_done_; });
  return false;
}

void Conn::writePump() {
  platform::Clock& clock = platform::GetClock();
  auto next_ping = clock.SteadyNow() + kPingPeriod;
  std::unique_lock lock(mu_);
  for (;;) {
    platform::WaitUntil(cv_, lock, std::min(next_ping, read_deadline_),
                        [this] { return !send_.empty() || closed_; });
    const auto now = clock.SteadyNow();
    if (now >= read_deadline_) break;  // no pong in time: the reader's read has run out
    if (now >= next_ping) {
      while (next_ping <= now) next_ping += kPingPeriod;
      lock.unlock();
      const bool ok = write(
          [this](Done done) { ws_->async_ping({}, [done](beast::error_code ec) { done(ec); }); });
      lock.lock();
      if (!ok) break;
      continue;
    }
    if (!send_.empty()) {
      // The first message and every one waiting now go out as one text message, one per line.
      std::string payload = std::move(send_.front());
      send_.pop_front();
      for (size_t n = send_.size(); n > 0; --n) {
        payload.push_back('\n');
        payload += send_.front();
        send_.pop_front();
      }
      lock.unlock();
      auto body = std::make_shared<std::string>(std::move(payload));
      const bool ok = write([this, body](Done done) {
        ws_->text(true);
        ws_->async_write(asio::buffer(*body),
                         [done, body](beast::error_code ec, size_t) { done(ec); });
      });
      lock.lock();
      if (!ok) break;
      continue;
    }
    if (closed_) {
      const websocket::close_reason reason(close_code_);  // none: an empty payload
      lock.unlock();
      (void)write([this, reason](Done done) {
        ws_->async_close(reason, [done](beast::error_code ec) { done(ec); });
      });
      lock.lock();
      break;
    }
  }
  lock.unlock();
  CloseConnection();
}

// --- Hub ---

void Hub::Register(const std::shared_ptr<Conn>& client) {
  std::lock_guard lock(mu_);
  connections_.insert(client);
}

void Hub::Unregister(const std::shared_ptr<Conn>& client) {
  std::lock_guard lock(mu_);
  if (connections_.erase(client) != 0) client->CloseSend();
}

void Hub::Broadcast(const std::string& raw) {
  const std::string message = ValidUTF8(raw);
  std::lock_guard lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->Offer(message)) {
      ++it;
    } else {
      (*it)->CloseSend();
      it = connections_.erase(it);
    }
  }
}

size_t Hub::Clients() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

size_t Hub::Waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : connections_) n += c->Waiting();
  return n;
}

Hub& GlHub() {
  static Hub* hub = new Hub();  // lives to the end of the process, like its clients' tasks
  return *hub;
}

// --- upgrade ---

void ServeClient(Hub& hub, asio::io_context& ioc, tcp::socket socket,
                 const beast::http::request<beast::http::string_body>& request,
                 std::stop_token stop, const std::string& request_id) {
  WsStream ws(std::move(socket));
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::permessage_deflate{});  // no compression
  ws.read_message_max(kMaxMessageSize);
  ws.write_buffer_bytes(kUpgradeBufferSize);
  ws.set_option(websocket::stream_base::decorator([request_id](websocket::response_type& res) {
    res.erase(beast::http::field::server);
    if (!request_id.empty()) res.set("X-Request-Id", request_id);
  }));
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) {
    cvnlib::WriteLogLine(cvnlib::Format("websocket upgrade failed: %s", ec.message()));
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->ioc_ = &ioc;
  conn->ws_ = &ws;
  // A server stop closes the connection; the reader and the writer then end.
  std::stop_callback on_stop(stop, [conn] { conn->CloseConnection(); });
  conn->Serve(hub);
}

}  // namespace app::lib
