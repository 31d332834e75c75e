// The operations that bind the bridge to the processing host and to the payment terminal: the
// registration of the bridge (host registration, terminal INIT 0x89, working keys, completion),
// the registration of a sub-terminal program (0x84), and the token sync that reads the
// terminal's own registration data back (0x12).
//
// A registration changes nothing for good until it has run to its end: what it sets is held in
// memory while the terminal and the host are asked (the key download needs it there), saved in
// one step once everything succeeded, and put back as it was before the attempt on any failure.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/data/operation_records.hpp"
#include "app/operation/transactions.hpp"

namespace app::operation {

// --- labels, modes, paths and texts ---
inline constexpr const char* kLabelInit = "INIT";
inline constexpr const char* kLabelTokenSync = "TOKENSYNC";
inline constexpr const char* kModeKiosk = "KIOSK";
inline constexpr const char* kPathInitTrcUser = "/v1/init_trc_user";
inline constexpr const char* kPathInitComplete = "/v1/init_complete";
inline constexpr const char* kErrInvalidData = "003";
inline constexpr const char* kTextAlreadyRegistered =
    "Холболт баталгаажуулах үйлдлийг дахин хийх боломжгүй.";
inline constexpr const char* kTextJsonConvert = "JSON хөрвүүлхэд алдаа гарлаа.";
inline constexpr const char* kTextEncryptError = "Encrypt Error : %s";
// The token sync's refusals of a reply it will not store.
inline constexpr const char* kTextTokenSyncRefused = "PosTokenSync response code %s";
inline constexpr const char* kTextTokenSyncIncomplete =
    "PosTokenSync: the terminal's registration data lacks %s";
inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::chrono::seconds kInitTimeout{40};
inline constexpr std::chrono::seconds kTokenSyncTimeout{10};

// The registration request of the web page; every member a text, the device members left out
// of the JSON when empty.
struct InitTrcReqJSON {
  static constexpr const char* kTypeName = "InitTrcReqJSON";
  std::string PortNum, Trc, TerminalID, InitMode, Email, Password;
  std::string ReaderType, ReaderPortNum, PEDType, PEDPortNum, DispenserType, DispenserPortNum,
      UPSType, UPSPortNum;
  template <class V>
  void Visit(V&& v) {
    v("port_num", PortNum, 0);
    v("trc", Trc, 0);
    v("terminal_id", TerminalID, 0);
    v("init_mode", InitMode, 0);
    v("email", Email, 0);
    v("password", Password, 0);
    v("reader_type", ReaderType, data::kOpt);
    v("reader_port", ReaderPortNum, data::kOpt);
    v("ped_type", PEDType, data::kOpt);
    v("ped_port", PEDPortNum, data::kOpt);
    v("dispenser_type", DispenserType, data::kOpt);
    v("dispenser_port", DispenserPortNum, data::kOpt);
    v("ups_type", UPSType, data::kOpt);
    v("ups_port", UPSPortNum, data::kOpt);
  }
};

// The sub-terminal registration request.
struct InitTrcOtherReqJSON {
  static constexpr const char* kTypeName = "InitTrcOtherReqJSON";
  std::string PrgName, Trc, TerminalID, Email, Password;
  template <class V>
  void Visit(V&& v) {
    v("prg_name", PrgName, 0);
    v("trc", Trc, 0);
    v("terminal_id", TerminalID, 0);
    v("email", Email, 0);
    v("password", Password, 0);
  }
};

// The body of the completion call.
struct InitCompleteJSON {
  static constexpr const char* kTypeName = "InitCompleteJSON";
  std::string MacAddress, ReaderID;
  template <class V>
  void Visit(V&& v) {
    v("mac_addr", MacAddress, data::kOpt);
    v("reader_id", ReaderID, data::kOpt);
  }
};

// The registration data under the keys of a text map: each key of the record taken by its exact
// name, else by a name that differs only in letter case (the terminal names its ids
// "terminal_id" and "merchant_id").
data::InitTrcRespJSON RegistrationDataOf(const std::map<std::string, std::string>& m);

// A copy of a result's or a map's JSON with the registration's secrets (passwords, keys, PINs,
// tokens, the connection key and the e-mail) masked, for debug lines.
std::string MaskedText(const nlohmann::ordered_json& j);
std::string MaskedText(const BaseStringResponseJSON& result);

// The kiosk devices' set-up after a registration. Until the kiosk devices are built the slot
// only logs; SetPrepareDevices installs the real one (an empty function restores the default)
// and returns the previous.
using PrepareDevicesFn = std::function<void()>;
PrepareDevicesFn SetPrepareDevices(PrepareDevicesFn fn);
void PrepareDevices();

// Reads the terminal's registration data (0x12) into the bridge under the operation lock
// "TOKENSYNC", which it takes itself, on the configured port, which it opens and closes. The
// stored data is replaced only by a reply whose DB27 is "000" (or absent) and that holds the
// user, the password and the network key; then a token is fetched.
[[nodiscard]] cvnlib::Err PosTokenSync();

// Registers the bridge. The caller holds the lock "INIT", has started the current operation
// under "INIT" and opened the terminal's port.
[[nodiscard]] cvnlib::Err InitTrcTransaction(const InitTrcReqJSON& req,
                                             BaseStringResponseJSON& result);

// Registers a sub-terminal program on a registered bridge. Opens the port it needs (the PIN
// pad's for a PIN pad "IM300", else the configured terminal port) and closes it at the end.
[[nodiscard]] cvnlib::Err InitTrcOtherTransaction(std::string_view prgName, std::string_view trc,
                                                  std::string_view terminalId,
                                                  std::string_view email, std::string_view password,
                                                  BaseStringResponseJSON& result,
                                                  std::string_view programName = {});

}  // namespace app::operation
