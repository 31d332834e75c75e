// The terminal's host traffic during a dialogue: its host requests (0x06, 0x99) and ECR frames
// (0x92) forwarded sealed to the processing host, and the answer frame built from the host's
// reply (the host message in 250-byte DB99 pieces, result code, clock, message).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr {

// --- wire constants of the forwarding ---
inline constexpr std::chrono::seconds kForwardTimeout{90};
inline constexpr const char* kPathEcr = "/v1/ecr";
inline constexpr size_t kIsoPieceSize = 250;    // most bytes of one DB99 piece
inline constexpr int kAnswerCodeLimit = 3;      // DB27 of an answer to the terminal
inline constexpr int kAnswerMessageLimit = 50;  // D603 of an answer to the terminal
inline constexpr const char* kErrBadOperation = "003";
inline constexpr const char* kTextBadOperation = "Bad Operation";
// A host message that does not fit a normal frame is refused rather than sent cut.
inline constexpr const char* kErrHostMessageTooLong = "009";

// The host's reply to a forwarded host request; every member a text, left out when empty.
struct ISOJSONResp {
  std::string DB98;  // hex text of the host's message for the terminal
  std::string ID;    // _id: the host's transaction id
  std::string RespCode;
  std::string RespMsg;
  std::string LpResData;
  std::string SetTime;
  std::string Year;
  std::string Month;
  std::string Day;
  std::string Hour;
  std::string Minut;
  std::string Second;
};
void to_json(nlohmann::ordered_json& j, const ISOJSONResp& v);
void from_json(const nlohmann::ordered_json& j, ISOJSONResp& v);

// The host's reply to a forwarded ECR frame; texts, left out when empty.
struct EcrDataJSON {
  std::string CvRefNo;  // cv_ref_no
  std::string ID;       // _id
  std::string EcrData;  // ecr_data: hex text of a whole terminal frame
  std::string RespCode;
  std::string RespMsg;
};
void to_json(nlohmann::ordered_json& j, const EcrDataJSON& v);
void from_json(const nlohmann::ordered_json& j, EcrDataJSON& v);

// The host path of the terminal's operation name (DBA7); "" for a name without one.
std::string ISOPathOf(std::string_view operation);

// Forwards the terminal's host request `frame`: its elements under their JSON keys with the
// merchant and sale type of this bridge, sealed, to the path DBA7 names, 90 s. "003" "Bad
// Operation" with no call for an unknown DBA7; host errors as the host client gives them.
[[nodiscard]] cvnlib::Err SendISOToCorvane(std::string_view label,
                                           const cvnlib::DataElementList& frame, ISOJSONResp& resp);

// Forwards an ECR frame of the terminal to "/v1/ecr" as hex text (re-encoded as version 1,
// which `frame` is set to), with the operation's additional data, sealed, 90 s.
[[nodiscard]] cvnlib::Err SendECRToCorvane(std::string_view label, cvnlib::DataElementList& frame,
                                           EcrDataJSON& resp);

// Fills the answer to a forwarded host request: DB99 pieces of the host message, the
// mandatory tags, DB27, the host clock (E000-E006) when set_time is given, D603.
void PrepareISOAppData(std::string_view label, cvnlib::DataElementList& answer,
                       const ISOJSONResp& resp);

// The answer to a failed forward: DB27 the error's code cut to 3 bytes, D603 its message cut
// to 50 (both at character boundaries), then the mandatory tags.
void AddForwardFailure(cvnlib::DataElementList& answer, const cvnlib::BaseErrorType& err);

// Whether the message's elements fit a normal frame's 16-bit length.
bool FitsNormalFrame(const cvnlib::DataElementList& message);

// Upper- or lower-case hex digits to bytes; false at the first odd or bad digit, with the
// bytes before it in `out` and the fault in `error`.
bool DecodeHexPrefix(std::string_view text, cvnlib::Bytes& out, std::string& error);

}  // namespace app::ecr
