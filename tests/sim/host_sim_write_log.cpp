/*
 * Takes in log uploads and lets a test look at them afterwards. A POST is turned into parts, by
 * ParseMultipart from the raw body or from the parts the server has already split off; Handle then
 * picks a status, waits, calls the hook and stores the upload. The handler lambda and the caller
 * of AddWriteLogRoute share one WriteLogRoute. Its mutex guards all its members but is released
 * during the wait and the hook, so uploads can overlap and be counted as such.
 */
#include "sim/host_sim_write_log.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "sim/host_sim.hpp"

namespace sim {

namespace {

constexpr std::string_view kPath = "/v1/write_log";
constexpr int kStatusAccepted = 200;
constexpr int kStatusWrongMethod = 405;
constexpr int kStatusBadRequest = 400;
constexpr std::string_view kAcceptedReply = R"({"status_code":"ok","msg":{"body":"log saved"}})";
constexpr std::string_view kRefusedReply = R"({"status_code":"ng"})";

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value: name=value or name="value".
std::map<std::string, std::string> HeaderParams(std::string_view value, std::string* first) {
  // Starts with one empty piece, so pieces[0] exists even for an empty header value.
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Inside quotes an escaped pair is kept whole, so \" does not end the quoted text. The
    // backslash is removed later, when the value is unquoted.
    if (quoted && c == '\\' && i + 1 < value.size()) {
      pieces.back() += value.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    // A ';' inside quotes is data: form-data; name="a;b" gives two pieces, not three.
    if (c == ';' && !quoted) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  *first = Lower(Trim(pieces[0]));
  std::map<std::string, std::string> params;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = Trim(piece.substr(eq + 1));
    std::string val;
    // The size test keeps a lone quote mark from counting as both ends, which would make size() -
    // 2 wrap round.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (size_t j = 0; j < v.size(); ++j) {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val.push_back(v[j]);
      }
    } else {
      val = std::string(v);
    }
    // Names are lowered but values keep their case, which matters for a boundary. A repeated name
    // keeps its last value.
    params[Lower(Trim(piece.substr(0, eq)))] = val;
  }
  return params;
}

}  // namespace

// On failure *why holds the reason and *parts may still hold the parts read before the bad one. On
// success *why is left as it was.
bool ParseMultipart(std::string_view content_type, std::string_view body,
                    std::vector<MultipartPart>* parts, std::string* why) {
  parts->clear();
  std::string kind;
  const auto params = HeaderParams(content_type, &kind);
  if (kind != "multipart/form-data") {
    *why = "not multipart/form-data: " + std::string(content_type);
    return false;
  }
  const auto b = params.find("boundary");
  // 70 characters is the longest boundary the MIME standard allows.
  if (b == params.end() || b->second.empty() || b->second.size() > 70) {
    *why = "no usable boundary";
    return false;
  }
  const std::string delim = "--" + b->second;
  // A preamble may come before the first boundary.
  size_t pos;
  // Only a boundary at the very start of the body may lack the line end before it; later ones are
  // searched for with it.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    const size_t at = body.find("\r\n" + delim);
    if (at == std::string_view::npos) {
      *why = "no opening boundary";
      return false;
    }
    pos = at + 2 + delim.size();
  }
  for (;;) {
    // At the top of each round pos is just behind a delimiter. Text after the closing "--" is
    // ignored.
    if (body.substr(pos, 2) == "--") return true;  // closing boundary
    if (body.substr(pos, 2) != "\r\n") {
      *why = "boundary not followed by a line end";
      return false;
    }
    pos += 2;
    const size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) {
      *why = "part headers never end";
      return false;
    }
    const std::string_view head = body.substr(pos, header_end - pos);
    pos = header_end + 4;
    // The line end before a delimiter belongs to the delimiter, not to the data: "abc\r\n--b"
    // gives "abc", while "abc\r\n\r\n--b" gives "abc\r\n".
    const size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string_view::npos) {
      *why = "no closing boundary";
      return false;
    }
    MultipartPart part;
    part.data = std::string(body.substr(pos, next - pos));
    pos = next + 2 + delim.size();

    bool has_disposition = false;
    size_t line_start = 0;
    // The last line has no line end, so line_end becomes head.size() and the next start, two
    // further on, ends the loop.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = Lower(Trim(line.substr(0, colon)));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        std::string disposition;
        const auto p = HeaderParams(value, &disposition);
        if (disposition != "form-data" || !p.count("name")) {
          *why = "part without a form-data name";
          return false;
        }
        has_disposition = true;
        part.name = p.at("name");
        if (p.count("filename")) {
          part.filename = p.at("filename");
          part.has_filename = true;
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) {
      *why = "part without Content-Disposition";
      return false;
    }
    parts->push_back(std::move(part));
  }
}

void WriteLogRoute::SetStatusScript(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  script_ = std::move(statuses);
  // A new script starts at its first status, however far the old one had got.
  next_ = 0;
}

void WriteLogRoute::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void WriteLogRoute::OnUpload(std::function<void(const WriteLogUpload&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<WriteLogUpload> WriteLogRoute::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

int WriteLogRoute::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int WriteLogRoute::Handle(const std::string& host,
                          const std::map<std::string, std::string>& headers,
                          const std::string& body, std::string* reply,
                          const std::vector<MultipartPart>* preparsed) {
  WriteLogUpload upload;
  upload.host = host;
  for (const auto& [k, v] : headers) upload.headers[Lower(k)] = v;
  std::string why;
  const auto ct = upload.headers.find("content-type");
  const std::string content_type = ct == upload.headers.end() ? "" : ct->second;
  bool parsed;
  // The raw body wins when there is one; the server's parts serve only when the body is empty.
  if (preparsed != nullptr && body.empty()) {
    std::string kind;
    HeaderParams(content_type, &kind);
    parsed = kind == "multipart/form-data" && !preparsed->empty();
    if (parsed) {
      upload.parts = *preparsed;
    } else {
      why = "no multipart/form-data parts";
    }
  } else {
    parsed = ParseMultipart(content_type, body, &upload.parts, &why);
  }

  std::chrono::milliseconds delay;
  std::function<void(const WriteLogUpload&)> hook;
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
    // The peak is taken on entry, before the wait, so an upload that arrives while another sleeps
    // raises it to 2.
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    delay = delay_;
    hook = hook_;
    // A body that does not parse uses up no script entry. With script {500}, a bad upload gets 400
    // and the next good one still gets the 500.
    if (!parsed) {
      upload.status = kStatusBadRequest;
    } else if (next_ < script_.size()) {
      upload.status = script_[next_++];
    } else {
      upload.status = kStatusAccepted;
    }
  }
  // A real wait: this shows whether two uploads overlap.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // Called without the lock, so the hook may use this route's own methods. It sees the chosen
  // status, but the upload is not yet in Uploads(). A body that did not parse reaches it too, with
  // status 400.
  if (hook) hook(upload);

  // Kept apart because upload is moved into the list before the return.
  const int status = upload.status;
  *reply = !parsed                     ? "bad multipart body: " + why
           : status == kStatusAccepted ? std::string(kAcceptedReply)
                                       : std::string(kRefusedReply);
  std::lock_guard lock(mu_);
  --in_flight_;
  // Uploads are listed in the order they finish, which can differ from the order they came in when
  // they overlap.
  uploads_.push_back(std::move(upload));
  return status;
}

std::shared_ptr<WriteLogRoute> AddWriteLogRoute(HostSim& host) {
  auto route = std::make_shared<WriteLogRoute>();
  host.SetTokenFree(std::string(kPath), true);
  // The lambda's copy of route keeps the state alive even if the caller drops the returned
  // pointer.
  host.Route(std::string(kPath), [route](const HostRequest& req, HostSim&) {
    if (req.method != "POST") return HostReply::Status(kStatusWrongMethod);
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : req.headers) headers[name] = value;
    // The server splits a multipart body itself (sorted by field name) and keeps no raw
    // body; the raw form is parsed here when it is there.
    std::vector<MultipartPart> parts;
    for (const auto& f : req.files) {
      // Here has_filename comes from a non-empty name, so a part with filename="" counts as a text
      // field; ParseMultipart would set the flag for it.
      parts.push_back(
          MultipartPart{f.name, f.filename, f.content_type, f.content, !f.filename.empty()});
    }
    std::string reply;
    const int status = route->Handle(req.Header("Host"), headers, req.body, &reply, &parts);
    // Scripted refusals carry a JSON body and go out as JSON. Only the "bad multipart body" text
    // fails both tests and is sent without that type.
    return status == kStatusAccepted || reply.starts_with("{")
               ? HostReply::Text(reply, status, "application/json")
               : HostReply::Text(reply, status);
  });
  return route;
}

namespace {
// The initializer runs for its side effect: it registers the route during static initialization.
const bool kRegistered =
    RegisterHostSimRoutes("write_log", [](HostSim& host) { (void)AddWriteLogRoute(host); });
}  // namespace

}  // namespace sim
