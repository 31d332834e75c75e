/*
 * Keeps one process-wide record of the operation in progress, guarded by its own mutex and handed
 * out as copies. ProcessingStart refills it from the configuration, the device flags and the clock
 * and gives it a new serial number; the setters then change single fields while the operation
 * runs. MergeMandatoryTags turns the record into message tags, and RecordOf uses the serial to
 * tell whether a caller's copy still belongs to the current operation. Configuration is read
 * before the record's mutex is taken, so the two locks are not nested here.
 */
#include "app/data/current_proc.hpp"

#include <climits>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/data/device_info.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"

namespace app::data {

namespace {
constexpr const char* kConnVersionFormat = "Corvane linvarro/%s (%s)";
constexpr const char* kConnOs = "windows";  // what the host has always been told
// MergeMandatoryTags compares this with Operation, so ProcessingStart must be given exactly this
// text for a registration.
constexpr const char* kInitOperation = "INIT";

// Terminal and merchant ids of a program: its sub-terminal entry, or the main terminal's.
void IdsOf(const SysConfigData& config, std::string_view prgName, std::string& terminalId,
           std::string& merchantId) {
  if (prgName.empty()) {
    terminalId = config.AppSettings.TerminalID;
    merchantId = config.AppSettings.MerchantID;
    return;
  }
  // A name without an entry gives two empty ids; it does not fall back to the main terminal's.
  auto entry = FindCvOtherSetting(prgName);
  terminalId = entry ? entry->TerminalID : "";
  merchantId = entry ? entry->MerchantID : "";
}

// A duration as a short text: 1.25s, 350ms, 12µs.
std::string DurationText(std::chrono::nanoseconds d) {
  // The first limit that d stays under picks the unit: 1250000 ns is not under 1 ms but is under 1
  // s, so it is divided by 1e6 and shown as 1.25ms. A negative span, as after the clock was set
  // back, takes the nanosecond branch.
  const double ns = static_cast<double>(d.count());
  if (d < std::chrono::microseconds(1)) return cvnlib::Format("%dns", d.count());
  if (d < std::chrono::milliseconds(1)) return cvnlib::Format("%gµs", ns / 1e3);
  if (d < std::chrono::seconds(1)) return cvnlib::Format("%gms", ns / 1e6);
  return cvnlib::Format("%gs", ns / 1e9);
}
}  // namespace

std::string ConnVersion() { return cvnlib::Format(kConnVersionFormat, GlVersion(), kConnOs); }

CurrentProc CurrentProcGlobal::Snapshot() const {
  std::lock_guard lock(mu_);
  return p_;
}

// `change` runs with the mutex held, so it should be short: readers and setters wait for it.
void CurrentProcGlobal::Update(const std::function<void(CurrentProc&)>& change) {
  std::lock_guard lock(mu_);
  change(p_);
}

CurrentProc CurrentProcGlobal::ProcessingStart(std::string_view cvRefNo, std::string_view prgName,
                                               std::string_view operation,
                                               std::string_view programName) {
  // Everything taken from the configuration and the flags first, then one change of the record.
  const SysConfigData config = ReadConfig();
  // An access token is needed exactly when the configuration stores no token data.
  GlDeviceInfo().SetLinvarNeedAccessToken(config.TokenSettings.TokenData.empty());
  const std::string flag = GlDeviceInfo().GetConnectionFlag();
  std::string terminalId, merchantId;
  IdsOf(config, prgName, terminalId, merchantId);
  const auto now = platform::GetClock().WallNow();

  std::lock_guard lock(mu_);
  p_.CvRefNo = std::string(cvRefNo);
  p_.Operation = std::string(operation);
  p_.PrgName = std::string(prgName);
  p_.FullEcrMode = flag;
  p_.ProgramName = std::string(programName);
  p_.SaleType = std::string(operation);
  p_.StartTime = now;
  p_.TerminalID = terminalId;
  p_.MerchantID = merchantId;
  // What the previous operation left is emptied here, so its amount, card or loyalty data cannot
  // show up in this one. A new field that belongs to one operation needs its line here too.
  p_.HostID.clear();
  p_.Amount.clear();
  p_.IsTrevo.clear();
  p_.TrevoType.clear();
  p_.TrevoPRID.clear();
  p_.TrevoRRN.clear();
  p_.LoyaltyData = nullptr;
  p_.AdditionalData = nullptr;
  p_.CheckFoodTalon.clear();
  p_.PinBuffer.clear();
  p_.RemoveCard = false;
  const auto& app = config.AppSettings;
  p_.Model = app.Model;
  p_.ProlinVersion = app.ProlinVersion;
  p_.PosFirmware = app.PosFirmWare;
  p_.TermAppName = app.TermAppName;
  p_.TermAppVersion = app.TermAppVersion;
  p_.ReaderID = app.TerminalSN;
  // Counted under the mutex, so two starts cannot share a number, and the returned copy carries
  // its own.
  p_.Serial = ++serials_;
  return p_;
}

// With serial 7 in `own`, the live record and its later changes are returned while it still has 7;
// once another start has made it 8, the caller gets its own copy back.
CurrentProc CurrentProcGlobal::RecordOf(const CurrentProc& own) const {
  std::lock_guard lock(mu_);
  return p_.Serial == own.Serial ? p_ : own;
}

void CurrentProcGlobal::ChangeToOtherPrgName(std::string_view prgName) {
  const SysConfigData config = ReadConfig();
  std::string terminalId, merchantId;
  IdsOf(config, prgName, terminalId, merchantId);
  std::lock_guard lock(mu_);
  p_.TerminalID = terminalId;
  p_.MerchantID = merchantId;
  // An empty name switches the ids to the main terminal but leaves PrgName as it was.
  if (!prgName.empty()) p_.PrgName = std::string(prgName);
}

void CurrentProcGlobal::MergeMandatoryTags(cvnlib::DataElementList& message) const {
  // One copy serves all the tags, so a concurrent change cannot mix two states in a message.
  const CurrentProc p = Snapshot();
  const std::string initMode = ReadConfig().MspSettings.InitMode;
  if (!p.CvRefNo.empty()) message.AddStringElement("DB81", p.CvRefNo);
  message.AddStringElement("DB29", p.TerminalID);
  message.AddStringElement("DB2A", p.MerchantID);
  message.AddStringElement("DB2C", ConnVersion());
  message.AddStringElement("DB2D", p.SaleType);
  message.AddStringElement("DB2E", initMode);
  message.AddStringElement("DB2F", p.ProgramName);
  if (!p.PrgName.empty()) message.AddStringElement("D862", p.PrgName);
  // A registration reports "1" whatever the connection flag says.
  message.AddStringElement("D90F", p.Operation == kInitOperation ? "1" : p.FullEcrMode);
}

void CurrentProcGlobal::ShowTiming(std::string_view label,
                                   const std::source_location& where) const {
  if (!cvnlib::LogEnabled(cvnlib::LogLevel::Debug)) return;  // nothing to work out
  platform::Clock::WallTime start;
  {
    // The lock covers only the copy of the start time, not the formatting and logging.
    std::lock_guard lock(mu_);
    start = p_.StartTime;
  }
  const auto elapsed = platform::GetClock().WallNow() - start;
  cvnlib::LOGDebug("%s Time Since Start %s %s", label,
                   DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
                   cvnlib::GetFileAndLine(where));
}

void CurrentProcGlobal::SetPinBuffer(std::string_view size, std::string_view value,
                                     std::string_view length) {
  const std::optional<int32_t> whole = cvnlib::ParseWhole<int32_t>(size);
  const int32_t parsed = whole.value_or(0);
  cvnlib::LOGDebug("----- buffSize :[%v] buffValue :[%s] buffLength :[%s]", parsed,
                   cvnlib::MaskValue(value), length);
  std::lock_guard lock(mu_);
  // A size that is not a whole number empties the stored value, and the given value and length are
  // not kept.
  if (!whole) {
    p_.PinBuffer.clear();
    return;
  }
  p_.PinBuffer = std::string(value);
  p_.PinBufferSize = parsed;
  p_.PinBufferLength = std::string(length);
}

void CurrentProcGlobal::GetPinBuffer(std::string& value, int64_t& size, std::string& length) const {
  std::lock_guard lock(mu_);
  value = p_.PinBuffer;
  size = p_.PinBufferSize;
  length = p_.PinBufferLength;
}

void CurrentProcGlobal::ClearPinBuffer() {
  std::lock_guard lock(mu_);
  p_.PinBuffer.clear();
}

// Must follow ProcessingStart, which empties the amount.
void CurrentProcGlobal::SetCurrProcAmount(std::string_view amount) {
  std::lock_guard lock(mu_);
  p_.Amount = std::string(amount);
}

// Replaces the flag taken at the start; the next ProcessingStart reads it afresh.
void CurrentProcGlobal::ChangeFullEcr(std::string_view flag) {
  std::lock_guard lock(mu_);
  p_.FullEcrMode = std::string(flag);
}

void CurrentProcGlobal::SetRemoveCardBuffer(bool v) {
  std::lock_guard lock(mu_);
  p_.RemoveCard = v;
}

bool CurrentProcGlobal::GetRemoveCardBuffer() const {
  std::lock_guard lock(mu_);
  return p_.RemoveCard;
}

void CurrentProcGlobal::Reset() {
  std::lock_guard lock(mu_);
  // serials_ keeps counting, so a later operation does not reuse the number of an earlier one.
  p_ = {};
}

CurrentProcGlobal& GlCurrentProc() {
  // Built on the first call; the language makes that safe when several threads arrive together.
  static CurrentProcGlobal record;
  return record;
}

}  // namespace app::data
