// The simulated host's log-collection route "/v1/write_log": it parses each multipart upload,
// records its parts in the order they came, and answers from a script of statuses (a body
// that does not parse gets 400, a method other than POST 405).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class HostSim;

struct MultipartPart {
  std::string name;          // the form field's name
  std::string filename;      // empty for a text field
  std::string content_type;  // the part's own Content-Type, if any
  std::string data;
  bool has_filename = false;
};

// Splits a multipart/form-data body (RFC 7578) by the boundary of `content_type`. Fails with
// a reason on a body the boundary does not frame, a part without a form-data name, or a
// missing closing boundary.
bool ParseMultipart(std::string_view content_type, std::string_view body,
                    std::vector<MultipartPart>* parts, std::string* why);

// One upload as the host saw it.
struct WriteLogUpload {
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<MultipartPart> parts;            // in body order
  int status = 0;                              // what the host answered
};

// The route's state, shared with the server's handler threads.
class WriteLogRoute {
 public:
  // Statuses for the next uploads, one each; after the script the host answers 200. A body
  // that does not parse is answered 400 whatever the script says.
  void SetStatusScript(std::vector<int> statuses);
  // Each upload is held this long before the answer (to show overlapping runs).
  void SetDelay(std::chrono::milliseconds delay);
  // Called with each parsed upload before it is answered.
  void OnUpload(std::function<void(const WriteLogUpload&)> hook);

  std::vector<WriteLogUpload> Uploads() const;
  int MaxInFlight() const;

  // The handler's work: parse the raw body (or take the parts the server already split it
  // into), record, pick the status; returns the status and the reply.
  int Handle(const std::string& host, const std::map<std::string, std::string>& headers,
             const std::string& body, std::string* reply,
             const std::vector<MultipartPart>* preparsed = nullptr);

 private:
  mutable std::mutex mu_;
  std::vector<int> script_;
  size_t next_ = 0;
  std::chrono::milliseconds delay_{0};
  std::function<void(const WriteLogUpload&)> hook_;
  std::vector<WriteLogUpload> uploads_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Puts the route on `host` with fresh state (every host made gets one already) and returns
// that state. The path needs no bearer token.
std::shared_ptr<WriteLogRoute> AddWriteLogRoute(HostSim& host);

}  // namespace sim
