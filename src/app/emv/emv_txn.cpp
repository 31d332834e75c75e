/*
 * Keeps the process-wide state of a chip read: the application list, replaced as a whole through a
 * shared pointer, and one transaction record behind its mutex. StartEMVTransactionReset clears the
 * record between cards, and MergeResult moves parsed answers into CardData. The getters read from
 * there, as does getTagValue once the terminal's own values and TermData have had their turn.
 * BuildTags walks a data object list and joins what getTagValue returns for its entries.
 * InitLiveApps has to run before the application list holds anything.
 */
#include "app/emv/emv_txn.hpp"

#include <ctime>

#include "app/emv/emv_apdu.hpp"
#include "app/emv/emv_ca_keys.hpp"
#include "app/emv/emv_trace.hpp"
#include "cvnlib/log.hpp"
#include "platform/random.hpp"

namespace app::hw::emv {
namespace {

Bytes H(std::initializer_list<uint8_t> b) { return Bytes(b); }

// The acquirer identifier of the scheme rows (carried only; the reading never sends it).
const Bytes kTestAcquirerId = H({0x00, 0x00, 0x00, 0x12, 0x34, 0x56});

EmvAppList App(std::string name, Bytes aid, Bytes version, Bytes denial, Bytes online, Bytes deflt,
               bool scheme_row) {
  EmvAppList a;
  a.AppName = std::move(name);
  // Taken before aid is moved from on the next line; after the move the size could no longer be
  // relied on.
  a.AidLen = static_cast<uint8_t>(aid.size());
  a.AID = std::move(aid);
  a.SelFlag = 0;
  a.Priority = a.TargetPer = a.MaxTargetPer = a.FloorLimitCheck = a.RandTransSel = a.VelocityCheck =
      1;
  a.TACDenial = std::move(denial);
  a.TACOnline = std::move(online);
  a.TACDefault = std::move(deflt);
  a.AcquierID = scheme_row ? kTestAcquirerId : Bytes(6, 0);
  // In both lists the first byte counts the bytes that follow: 03 here, and 0F for the fifteen
  // bytes of tDOL.
  a.dDOL = H({0x03, 0x9F, 0x37, 0x04});
  a.tDOL = H({0x0F, 0x9F, 0x02, 0x06, 0x5F, 0x2A, 0x02, 0x9A, 0x03, 0x9C, 0x01, 0x95, 0x05, 0x9F,
              0x37, 0x04});
  a.Version = std::move(version);
  a.RiskManData = scheme_row ? Bytes() : Bytes(1, 0);
  return a;
}

std::mutex& AppsMutex() {
  static std::mutex mu;
  return mu;
}
// The slot starts with an empty list rather than a null pointer, so callers of glLiveApps can
// dereference the result even before InitLiveApps.
std::shared_ptr<const LiveApps>& AppsSlot() {
  static std::shared_ptr<const LiveApps> apps = std::make_shared<LiveApps>();
  return apps;
}

cvnlib::BaseErrorType TagEmpty(std::string_view tag) {
  return cvnlib::NewErrByCode("EMV", "Tag Empty %s", GetTagFromTagDef(tag));
}

const DataElement* Card(const EmvTransaction& t, std::string_view tag) {
  return t.CardData.Find(tag);
}

// Digits as packed BCD: "251231" -> 25 12 31.
Bytes PackDigits(std::string_view digits) {
  // The input must consist of digits, as nothing is checked here; a last digit without a partner
  // is dropped.
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
  }
  return out;
}

// A number as twelve BCD digits; a negative number gives zeros, a longer one its low digits.
Bytes Bcd12(int64_t v) {
  // 1250 becomes "000000001250" and then the six bytes 00 00 00 00 12 50.
  if (v < 0) v = 0;
  std::string d(12, '0');
  for (int i = 11; i >= 0 && v > 0; --i, v /= 10) d[static_cast<size_t>(i)] = char('0' + v % 10);
  return PackDigits(d);
}

// Uses the machine's local time zone. The format must produce digits alone and fit the
// 16-character buffer, since PackDigits takes the text as it comes.
Bytes LocalTimeBcd(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16] = {};
  std::strftime(buf, sizeof buf, format, &tm);
  return PackDigits(buf);
}

// Gives the n lowest bytes, most significant first: 0x020300 with n = 3 gives 02 03 00. Higher
// bits are dropped.
Bytes LowBytes(uint64_t v, int n) {
  Bytes out(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = uint8_t(v & 0xFF);
  return out;
}

}  // namespace

std::shared_ptr<const LiveApps> BuiltInLiveApps() {
  // The endings _d, _o and _f go to TACDenial, TACOnline and TACDefault, and _v to Version; rows
  // of different applications share them.
  const Bytes mc_d = H({0x04, 0x00, 0x00, 0x00, 0x00}), mc_o = H({0xF8, 0x50, 0xAC, 0xF8, 0x00}),
              mc_f = H({0xFC, 0x50, 0xAC, 0xA0, 0x00});
  const Bytes v_d = H({0x00, 0x10, 0x00, 0x00, 0x00}), v_o = H({0xD8, 0x40, 0x04, 0xF8, 0x00}),
              v_f = H({0xD8, 0x40, 0x00, 0xA8, 0x00});
  const Bytes u_o = H({0xFC, 0x70, 0xF4, 0xF8, 0xF0}), u_f = H({0xFC, 0x70, 0xF4, 0x88, 0xF0});
  const Bytes j_o = H({0xFC, 0x60, 0xAC, 0xF8, 0x00}), j_f = H({0xFC, 0x60, 0x24, 0xA8, 0x00});
  const Bytes mc_v = H({0x00, 0x02}), v_v = H({0x00, 0x8C}), j_v = H({0x02, 0x00});
  // One NUL character, not an empty string: these names have size 1. The count constructor is
  // needed because a plain "\0" literal would give an empty string.
  const std::string zero(1, '\0');
  // The row order is behaviour, not layout: it is copied into Order, which selection follows.
  const EmvAppList rows[] = {
      App("MCHIP", H({0xA0, 0, 0, 0, 0x04, 0x10, 0x10}), mc_v, mc_d, mc_o, mc_f, true),
      App("MAESTRO", H({0xA0, 0, 0, 0, 0x04, 0x30, 0x60}), mc_v, mc_d, mc_o, mc_f, true),
      App("CIRRUS", H({0xA0, 0, 0, 0, 0x04, 0x60, 0x00}), mc_v, mc_d, mc_o, mc_f, true),
      App("VISA CREDIT", H({0xA0, 0, 0, 0, 0x03, 0x10, 0x10}), v_v, v_d, v_o, v_f, true),
      App("VISA ELECTRON", H({0xA0, 0, 0, 0, 0x03, 0x20, 0x10}), v_v, v_d, v_o, v_f, true),
      App(zero, H({0xA0, 0, 0, 0x03, 0x33, 0x01, 0x01}), v_v, v_d, u_o, u_f, false),
      App(zero, H({0xA0, 0, 0, 0x03, 0x33, 0x01, 0x01, 0x02}), v_v, v_d, u_o, u_f, false),
      App(zero, H({0xA0, 0, 0, 0x03, 0x33, 0x01, 0x01, 0x01}), v_v, v_d, u_o, u_f, false),
      App(zero, H({0xA0, 0, 0, 0x03, 0x33, 0x01, 0x01, 0x03}), v_v, v_d, u_o, u_f, false),
      App(zero, H({0xA0, 0, 0, 0x03, 0x33, 0x01, 0x01, 0x06}), v_v, v_d, u_o, u_f, false),
      App(zero, H({0xA0, 0, 0, 0, 0x65, 0x10, 0x10}), j_v, v_d, j_o, j_f, false),
  };
  auto apps = std::make_shared<LiveApps>();
  for (const EmvAppList& a : rows) {
    const std::string key = HexUpper(a.AID);
    apps->Order.push_back(key);
    apps->ByAid[key] = a;
  }
  return apps;
}

std::shared_ptr<const LiveApps> glLiveApps() {
  // The pointer is copied under the lock, so a caller keeps its list alive and unchanged even if
  // InitLiveApps swaps in another.
  std::lock_guard lock(AppsMutex());
  return AppsSlot();
}

void InitLiveApps() {
  // The table is built before the lock is taken, and the inner block releases the lock before the
  // CA keys are registered, so readers wait for no more than the swap.
  auto apps = BuiltInLiveApps();
  {
    std::lock_guard lock(AppsMutex());
    AppsSlot() = std::move(apps);
  }
  SetGlCAPublicKeys(BuiltInCaKeys());
}

Bytes GetRandom(size_t n) {
  Bytes out(n);
  std::string error;
  const size_t got = platform::GetRandomSource().SecureBytes(out.data(), n, &error);
  // A partial read counts as a failure: the result has either n bytes or none, never a half-filled
  // buffer.
  if (got != n) {
    cvnlib::LOGDebug("size %d error: %s", n, error);
    return {};
  }
  return out;
}

std::mutex& GlCurrentEmvTxnMutex() {
  static std::mutex mu;
  return mu;
}

EmvTransaction& GlCurrentEmvTxn() {
  static EmvTransaction txn;
  return txn;
}

// The copy is finished before the lock is released. The mutex is not recursive, so a thread
// already holding it must read GlCurrentEmvTxn directly.
EmvTransaction GlCurrentEmvTxnSnapshot() {
  std::lock_guard lock(GlCurrentEmvTxnMutex());
  return GlCurrentEmvTxn();
}

// Takes the record's mutex itself, so it has to be called before a read locks it, not from inside
// one.
void StartEMVTransactionReset() {
  std::lock_guard lock(GlCurrentEmvTxnMutex());
  EmvTransaction& t = GlCurrentEmvTxn();
  t.TVR = 0;
  t.AIP = 0;
  t.CardData.Clear();
  t.TermData.Clear();
  t.SdaData.clear();
  t.UnpredictableNumber = GetRandom(4);
  t.CardholderVerificationResults = 0x020300;
}

std::string GetCardHolderName(const EmvTransaction& t) {
  const DataElement* e = Card(t, "5F20");
  if (e == nullptr) {
    cvnlib::LOGError("Tag Empty %s", GetTagFromTagDef("5F20"));
    return {};
  }
  // The bytes are passed on as the card sent them, with no trimming of padding.
  return std::string(e->Raw.begin(), e->Raw.end());
}

cvnlib::Err GetEmvTrack2(const EmvTransaction& t, std::string& out) {
  const DataElement* e = Card(t, "57");
  if (e == nullptr) return TagEmpty("57");
  // Caps the text at 37 characters: a 19-byte value makes 38 hex digits and loses the last one.
  out = HexUpper(e->Raw).substr(0, 37);
  return std::nullopt;
}

cvnlib::Err GetEmvPan(const EmvTransaction& t, std::string& out) {
  const DataElement* e = Card(t, "5A");
  if (e == nullptr) return TagEmpty("5A");
  out = HexUpper(e->Raw);
  // An odd-length PAN is padded with F; the card number itself has no F.
  while (!out.empty() && out.back() == 'F') out.pop_back();
  return std::nullopt;
}

cvnlib::Err GetEmvExpDate(const EmvTransaction& t, std::string& out) {
  const DataElement* e = Card(t, "5F24");
  if (e == nullptr) return TagEmpty("5F24");
  // The date is packed BCD, so its hex text is already the digits: 25 12 31 gives "251231".
  out = HexUpper(e->Raw);
  return std::nullopt;
}

cvnlib::Err GetEmvAppName(const EmvTransaction& t, std::string& out) {
  const DataElement* e = Card(t, "9F12");
  // 9F12 is preferred and 50 is the fallback; when both are absent the error names 50.
  if (e == nullptr) e = Card(t, "50");
  if (e == nullptr) return TagEmpty("50");
  out.assign(e->Raw.begin(), e->Raw.end());
  return std::nullopt;
}

cvnlib::Err GetEmvAID(const EmvTransaction& t, std::string& out) {
  const DataElement* e = Card(t, "84");
  if (e == nullptr) return TagEmpty("84");
  out = HexUpper(e->Raw);
  return std::nullopt;
}

cvnlib::Err GetEmvAppVersion(const EmvTransaction& t, Bytes& out) {
  const DataElement* e = Card(t, "9F08");
  if (e == nullptr) return TagEmpty("9F08");
  out = e->Raw;
  return std::nullopt;
}

// The order of the branches is the precedence: a tag handled by name here keeps the terminal's
// value even when the card returned the same tag. The length serves the error text alone.
cvnlib::Err getTagValue(EmvSession& s, std::string_view tag, int length, Bytes& out) {
  const EmvTransaction& t = s.Txn;
  if (tag == "95") {
    out = LowBytes(t.TVR, 5);
  } else if (tag == "9A") {
    out = LocalTimeBcd(s.StartTime, "%y%m%d");
  } else if (tag == "9C") {
    out = H({0x00});
  } else if (tag == "9F02") {
    out = Bcd12(s.AmountMinor);
  } else if (tag == "9F03") {
    out = Bytes(6, 0);
  } else if (tag == "9F09") {
    out = t.SelectedApp.Version;
  } else if (tag == "5F2A" || tag == "9F1A" || tag == "9F42") {
    out = H({0x04, 0x96});
  } else if (tag == "9F15") {
    out = H({0x00, 0x00});
  } else if (tag == "9F21") {
    out = LocalTimeBcd(s.StartTime, "%H%M%S");
  } else if (tag == "9F33") {
    out = H({0x40, 0x50, 0x80});
  } else if (tag == "9F34") {
    out = LowBytes(t.CardholderVerificationResults, 3);
  } else if (tag == "9F35") {
    out = H({0x21});
  } else if (tag == "9F37") {
    out = t.UnpredictableNumber;
  } else if (tag == "9F41") {
    out = Bcd12(s.TraceNo);
  } else if (tag == "9F4C") {
    // This value is obtained through the reader instead of from stored data. An error from the
    // call is passed on, and BuildTags then leaves the entry out.
    return GetICCDynamic(s.Reader, out);
  } else if (tag == "9F4E") {
    out = Bytes(20, 0);
  } else if (const DataElement* e = t.TermData.Find(tag)) {
    out = e->Raw;
  } else if (const DataElement* c = t.CardData.Find(tag)) {
    out = c->Raw;
  } else {
    // Cleared so that the caller does not go on with a value left from an earlier call.
    out.clear();
    return PlainError(
        cvnlib::Format("unsupported Tag %s %s %d", tag, GetTagFromTagDef(tag), length));
  }
  return std::nullopt;
}

Bytes BuildTags(EmvSession& s, std::string_view dolTag) {
  const DataElement* dol = s.Txn.CardData.Find(dolTag);
  if (dol == nullptr) {
    cvnlib::LOGDebug("BuildTags %s !!! Element Not Found %d [%x] ", dolTag, 0, Bytes());
    return {};
  }
  const std::vector<TagLength> entries = dol->GetTagList();
  // The values are joined in list order without tags or lengths: a list of 9F 37 04 9A 03 gives
  // the four random bytes followed by the three date bytes.
  Bytes out;
  for (const TagLength& entry : entries) {
    Bytes value;
    if (auto e = getTagValue(s, entry.Tag, entry.Size, value)) {
      cvnlib::LOGDebug("WARNING !! Tag Get Err %s", ErrorText(*e));
      continue;
    }
    // A difference in size is logged and the value still goes in whole; an entry of size 0 is not
    // compared.
    if (entry.Size != 0 && static_cast<size_t>(entry.Size) != value.size()) {
      cvnlib::LOGDebug("WARNING !! Tag %s : %d != %d", entry.Tag, entry.Size, value.size());
    }
    out.insert(out.end(), value.begin(), value.end());
  }
  if constexpr (kEmvTrace) {
    DataElementList shown;
    shown.Append(dolTag, dol->Raw);
    shown.ShowElement(dolTag);
  }
  return out;
}

void MergeResult(EmvTransaction& t, const TlvMap& m) {
  for (const auto& e : m.entries()) {
    // The children of a template are entries of their own in the flat map, so skipping it loses no
    // primitive value.
    if (e.Constructed) continue;
    t.CardData.Set(m.KeyOf(e), m.ValueOf(e));
  }
}

}  // namespace app::hw::emv
