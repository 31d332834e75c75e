// The EMV state of the card being read: the application list, the transaction record
// GlCurrentEmvTxn behind its mutex, the card-data getters, and the data object lists the
// terminal builds from its own values and the card's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/devices/device_interfaces.hpp"
#include "app/emv/emv_data.hpp"
#include "app/emv/emv_tlv.hpp"

namespace app::hw::emv {

// One EMV application the kiosk accepts. The reading uses only AID (to select) and Version
// (9F09); the rest is carried as configuration.
struct EmvAppList {
  std::string AppName;
  Bytes AID;
  uint8_t AidLen = 0;
  uint8_t SelFlag = 0;
  uint8_t Priority = 0;
  uint8_t TargetPer = 0;
  uint8_t MaxTargetPer = 0;
  uint8_t FloorLimitCheck = 0;
  uint8_t RandTransSel = 0;
  uint8_t VelocityCheck = 0;
  uint64_t FloorLimit = 0;
  uint64_t Threshold = 0;
  Bytes TACDenial;
  Bytes TACOnline;
  Bytes TACDefault;
  Bytes AcquierID;
  Bytes dDOL;
  Bytes tDOL;
  Bytes Version;
  Bytes RiskManData;
};

// The applications keyed by the upper-case hex of their AID, with the built-in table's order
// kept beside them: selection tries them in that order, so a card with two always gets the same.
struct LiveApps {
  std::map<std::string, EmvAppList> ByAid;
  std::vector<std::string> Order;
};
// The eleven built-in applications.
std::shared_ptr<const LiveApps> BuiltInLiveApps();
// The process-wide list (glLiveApps); empty until InitLiveApps.
std::shared_ptr<const LiveApps> glLiveApps();

// Fills the application list and registers the CA keys, each as one new table swapped in.
void InitLiveApps();

// n bytes of the secure random source; on a failure "size %d error: %s" (debug) and none.
Bytes GetRandom(size_t n);

// The card being read.
struct EmvTransaction {
  Bytes UnpredictableNumber;  // 4 bytes, drawn at each reset
  EmvAppList SelectedApp;     // the selected application's row (all zero when not listed)
  DataElementList CardData;   // what the card returned, one element per tag
  DataElementList TermData;   // what the terminal derived (9F45 after SDA)
  Bytes SdaData;              // the static data to be authenticated
  uint64_t AIP = 0;
  uint64_t TVR = 0;  // low 40 bits: the five TVR bytes, byte 1 most significant
  uint64_t CardholderVerificationResults = 0x020300;
};

// TVR bits of byte 1.
inline constexpr uint64_t kTvrSdaFailed = 0x40ull << 32;
inline constexpr uint64_t kTvrDdaFailed = 0x08ull << 32;

// The process-wide record and the mutex that guards it for a whole read, a reset, or a look.
std::mutex& GlCurrentEmvTxnMutex();
EmvTransaction& GlCurrentEmvTxn();  // only with GlCurrentEmvTxnMutex held
// A copy taken under the mutex.
EmvTransaction GlCurrentEmvTxnSnapshot();

// Clears the record for the next card (TVR, AIP, the element lists, the static data), draws a
// new unpredictable number and sets the CVM results to 02 03 00. The selection stays.
void StartEMVTransactionReset();

// What one read works with: the record (its mutex held), the kiosk's terminal data, and the
// card reader (nullptr when the reader slot is empty).
struct EmvSession {
  EmvTransaction& Txn;
  CardReaderBase* Reader = nullptr;
  int64_t AmountMinor = 0;
  int64_t TraceNo = 0;
  std::chrono::system_clock::time_point StartTime{};
};

// --- the card-data getters (first element with the tag in CardData) ---
std::string GetCardHolderName(const EmvTransaction& t);  // 5F20; absent: logged, empty
[[nodiscard]] cvnlib::Err GetEmvTrack2(const EmvTransaction& t, std::string& out);   // 57
[[nodiscard]] cvnlib::Err GetEmvPan(const EmvTransaction& t, std::string& out);      // 5A
[[nodiscard]] cvnlib::Err GetEmvExpDate(const EmvTransaction& t, std::string& out);  // 5F24
[[nodiscard]] cvnlib::Err GetEmvAppName(const EmvTransaction& t, std::string& out);  // 9F12/50
[[nodiscard]] cvnlib::Err GetEmvAID(const EmvTransaction& t, std::string& out);      // 84
[[nodiscard]] cvnlib::Err GetEmvAppVersion(const EmvTransaction& t, Bytes& out);     // 9F08

// --- data object lists ---
// The value of one DOL entry: the terminal's own values first, then TermData, then CardData;
// the plain error "unsupported Tag %s %s %d" when it is nowhere.
[[nodiscard]] cvnlib::Err getTagValue(EmvSession& s, std::string_view tag, int length, Bytes& out);
// The data for the DOL under `dolTag` in CardData (empty when the card has none): each entry's
// value exactly as supplied; a tag that cannot be supplied is logged and left out.
Bytes BuildTags(EmvSession& s, std::string_view dolTag);
// Merges a parsed answer into CardData (templates left out): a tag present is replaced, a new
// one appended.
void MergeResult(EmvTransaction& t, const TlvMap& m);

}  // namespace app::hw::emv
