// Downloads of files from HTTPS servers (terminal packages, the bridge's own executable):
// https only, the server's certificate checked as for the processing host, an overall time-out,
// a time-out without progress and a size cap; the body goes to a sink as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace app::util {

struct DownloadOptions {
  std::chrono::milliseconds total{std::chrono::minutes(10)};
  // Longest time without a byte (whole seconds, at least one).
  std::chrono::seconds stall{30};
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  uint64_t max_bytes = 256ull * 1024 * 1024;
};

struct DownloadResult {
  long status = 0;          // the final reply's status, 0 when none came
  std::string status_line;  // "404 Not Found"
  uint64_t bytes = 0;       // body bytes handed to the sink
};

// Takes the next piece of a 200 reply's body; false stops the download.
using DownloadSink = std::function<bool(const char* data, size_t size)>;

// GETs `url`. The body of a reply with status 200 goes to `sink`; other replies' bodies are
// dropped. Returns false with the reason in `error` when the transfer did not end whole (no
// reply, a cut-off body, a time-out, too many bytes, the sink refused); `result` is filled as
// far as the reply came.
bool Download(const std::string& url, const DownloadOptions& options, const DownloadSink& sink,
              DownloadResult* result, std::string* error);

}  // namespace app::util
