/*
 * Fetches one https URL with libcurl and streams the body to the caller's sink without holding it
 * in memory. Download checks the URL, sets up one handle for the call and runs it to the end;
 * meanwhile the header and body callbacks fill the result through a shared Transfer. A callback
 * stops the transfer by returning a short count and leaves a flag, from which Download picks the
 * error text.
 */
#include "app/util/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "app/util/host_http.hpp"
#include "cvnlib/format.hpp"

namespace app::util {

namespace {

constexpr const char* kScheme = "https";
constexpr long kMaxRedirects = 10;

struct Transfer {
  CURL* curl = nullptr;
  const DownloadSink* sink = nullptr;
  DownloadResult* result = nullptr;
  uint64_t max_bytes = 0;
  bool too_large = false;
  bool refused = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // With redirects each reply sends its own status line, so the text is replaced every time and
  // the last reply's stays. "HTTP/1.1 404 Not Found" leaves "404 Not Found".
  if (line.starts_with("HTTP/")) {
    t->result->status_line.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      t->result->status_line = std::string(rest);
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning len counts the bytes as taken, so the transfer still ends normally and the caller
  // learns of the refusal from the status.
  if (status != 200) return len;  // a refusal's body is not kept
  // Checked before the sink is called, so the sink never receives more than max_bytes in total.
  if (t->result->bytes + len > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!(*t->sink)(data, len)) {
    t->refused = true;
    return 0;
  }
  t->result->bytes += len;
  return len;
}

}  // namespace

bool Download(const std::string& url, const DownloadOptions& options, const DownloadSink& sink,
              DownloadResult* result, std::string* error) {
  DownloadResult scratch;
  // Lets the callbacks write through the pointer without a null check.
  if (result == nullptr) result = &scratch;
  *result = DownloadResult{};
  auto fail = [&](const std::string& text) {
    if (error) *error = cvnlib::Format("Get %q: %s", url, text);
    return false;
  };
  std::string why;
  if (!ValidURL(url, &why)) return fail(why);  // also sets up libcurl once

  CURL* c = curl_easy_init();
  if (c == nullptr) return fail("no transfer handle");
  const HostClientSettings settings = GetHostClientSettings();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  t.result = result;
  t.max_bytes = options.max_bytes;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kScheme);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kScheme);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy string makes libcurl ignore the proxy environment variables too.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  // Below 1 byte per second for the stall time counts as no progress and ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, options.stall.count())));
  // Can refuse a body by its announced length; OnBody's count also covers replies that announce
  // none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Must be read before the cleanup, which frees the handle.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  result->status = status;
  const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  curl_easy_cleanup(c);
  // True means the transfer ended whole, not that the file was served: a 404 also returns true,
  // with nothing handed to the sink.
  if (rc == CURLE_OK) return true;
  // The flags are tested before the general text, because libcurl itself would report only a write
  // error for a stop made by OnBody.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(cvnlib::Format("more than %d bytes", options.max_bytes));
  }
  if (t.refused) return fail("the download could not be stored");
  return fail(text);
}

}  // namespace app::util
