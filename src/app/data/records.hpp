// The records kept inside the configuration (registration data, system parameters) and the
// result records every operation fills, with their JSON forms: keys in the system's order,
// empty values left out where the file and the host leave them out.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cvnlib/errors.hpp"

namespace app::data {

// The two values of status_code, and the network mode that makes the connection flag "0".
inline constexpr const char* StatusOK = "ok";
inline constexpr const char* StatusNG = "ng";
inline constexpr const char* NetMode3G = "3G";

// The registration data the host returns at terminal registration. All keys omitted when
// empty.
struct InitTrcRespJSON {
  std::string AuthUser;          // auth_user
  std::string InitUserName;      // init_username
  std::string Group;             // group
  std::string AuthPass;          // auth_pass
  std::string NetEncKey;         // network_encryption_key (hex, the envelope's host key)
  std::string BoardID;           // board_ID
  std::string TerminalID;        // terminal_ID
  std::string MerchantID;        // merchant_ID
  std::string MerchantAddress;   // merchant_address
  std::string MerchantName;      // merchant_name
  std::string MerchantNameEng;   // merchant_name_eng
  std::string MerchantNameHex;   // merchant_name_hex
  std::string BankMbCode;        // bank_mb_code
  std::string Mode;              // mode
  std::string ProviderType;      // provider_type
  std::string ParentTerminalID;  // parent_terminal_id
  std::string IsParent;          // is_parent
  std::string Pin;               // pin
  std::string TokenData;         // token_data

  bool operator==(const InitTrcRespJSON&) const = default;
};

// The batch and trace numbers; each key omitted when 0.
struct SystemParams {
  int64_t BatchNo = 0;  // batch_no
  int64_t TraceNo = 0;  // trace_no

  bool operator==(const SystemParams&) const = default;
};

// The internal result of an operation with a text map.
struct BaseStringResponseJSON {
  std::string StatusCode;                  // status_code, always written
  std::map<std::string, std::string> Ret;  // ret, omitted when empty
  cvnlib::MessageData Msg;                 // msg, always written

  void Reset() {
    StatusCode.clear();
    Ret = {};
    Msg = {};
  }
};

// The same with values of any JSON type.
struct BaseResponseJSON {
  std::string StatusCode;
  std::map<std::string, nlohmann::json> Ret;
  cvnlib::MessageData Msg;

  void Reset() {
    StatusCode.clear();
    Ret = {};
    Msg = {};
  }
};

// JSON forms. Decoding is lenient the way the stored file needs: unknown keys are ignored,
// null keeps the field, and a value of the wrong type leaves its field as it was while the
// other fields are still filled; the first such mismatch is then thrown as
// std::invalid_argument.
void to_json(nlohmann::ordered_json& j, const InitTrcRespJSON& v);
void from_json(const nlohmann::ordered_json& j, InitTrcRespJSON& v);
void to_json(nlohmann::ordered_json& j, const SystemParams& v);
void from_json(const nlohmann::ordered_json& j, SystemParams& v);
void to_json(nlohmann::ordered_json& j, const BaseStringResponseJSON& v);
void from_json(const nlohmann::ordered_json& j, BaseStringResponseJSON& v);
void to_json(nlohmann::ordered_json& j, const BaseResponseJSON& v);
void from_json(const nlohmann::ordered_json& j, BaseResponseJSON& v);

// %v / %+v forms (secrets of the registration data masked).
cvnlib::Arg ToFormatArg(const InitTrcRespJSON& v);
cvnlib::Arg ToFormatArg(const SystemParams& v);

}  // namespace app::data
