// What the web page's handlers share: decoding a body into a request record (HTTP 400 with the
// decoder's text when it cannot be), the two ways of putting an error into a reply's `msg`
// (whole, or its code and body only), the registered test and the reply itself.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/api/http_server.hpp"
#include "app/data/config.hpp"
#include "app/data/operation_records.hpp"
#include "app/data/records.hpp"
#include "cvnlib/errors.hpp"

namespace app::api::web {

// Deeper bodies are refused before they are decoded: no request of the page nests.
inline constexpr int kMaxBodyDepth = 16;

// Decodes the body into the record; when it cannot be, answers 400 with the decoder's text.
template <class T>
bool DecodeBody(Context& c, T& rec) {
  data::ojson body;
  try {
    body = data::ojson::parse(c.Body(), [](int depth, data::ojson::parse_event_t, data::ojson&) {
      if (depth > kMaxBodyDepth) throw std::invalid_argument("json: the body nests too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    c.String(400, e.what());
    return false;
  }
  if (const std::string why = data::DecodeRecord(body, rec); !why.empty()) {
    c.String(400, why);
    return false;
  }
  return true;
}

// The error in `msg` whole; either way the record is "ng".
template <class R>
void PutFull(R& result, const cvnlib::BaseErrorType& err) {
  result.StatusCode = data::StatusNG;
  result.Msg = {};
  result.Msg.FromBaseError(err);
}
// Its code and body only.
template <class R>
void PutShort(R& result, const cvnlib::BaseErrorType& err) {
  result.StatusCode = data::StatusNG;
  result.Msg = {};
  result.Msg.Code = err.Code;
  result.Msg.Body = err.Message;
}
// "ng" with a code and a body of the handler's own.
template <class R>
void PutCode(R& result, std::string_view code, std::string_view body) {
  result.StatusCode = data::StatusNG;
  result.Msg = {};
  result.Msg.Code = std::string(code);
  result.Msg.Body = std::string(body);
}

template <class R>
void Answer(Context& c, const R& result) {
  data::ojson j = result;
  c.JSON(200, j);
}

inline bool Registered() { return data::ReadConfig().IsInitialised(); }

}  // namespace app::api::web
