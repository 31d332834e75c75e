/*
 * Takes an inserted chip card from power-up to a filled kiosk transaction. The first listed
 * application that the card accepts is selected, its directory and AFL records are merged into the
 * EMV transaction, and the card's fields are then copied out. Reading has to come before
 * authentication, because it gathers the AIP that says which checks apply and the record bytes
 * they hash. A failed authentication only sets a TVR bit, while a failed selection, GET PROCESSING
 * OPTIONS, AFL check or field ends the read with an error.
 */
#include "app/emv/emv_reader.hpp"

#include "app/devices/kiosk_context.hpp"
#include "app/emv/emv_apdu.hpp"
#include "app/emv/emv_oda.hpp"
#include "app/emv/emv_trace.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::emv {
namespace {

// Masks for the two AIP bytes read as one number: 7C 00 becomes 0x7C00, which has both bits set,
// while 5C 00 has only the SDA bit.
constexpr uint64_t kAipSda = 0x4000;
constexpr uint64_t kAipDda = 0x2000;
constexpr size_t kAflEntrySize = 4;
constexpr uint8_t kLastDirectoryRecord = 254;
// SFIs 1 to 10 hold records in template 70; only its value is authenticated.
constexpr uint8_t kFirstProprietaryAflByte = 0x58;

// Gives every field failure the same code, with the getter's own text kept at the end of the
// message.
cvnlib::BaseErrorType ReadFailure(const cvnlib::BaseErrorType& getter) {
  return cvnlib::NewErrByCode("341", "Чип Карт унших алдаа: %s", getter.Error());
}

// Every AFL entry names a real SFI (1 to 30) and a non-empty record range from 1.
cvnlib::Err CheckAfl(std::span<const uint8_t> afl) {
  // The length test comes first so that the loop can read whole entries. The entry 08 01 03 01
  // means SFI 1 (0x08 >> 3), records 1 to 3, the first of them for authentication. An empty AFL
  // passes and leads to no reads.
  if (afl.size() % kAflEntrySize != 0) {
    return cvnlib::NewErrByCode("EMV", "AFL length %d is not a multiple of 4", afl.size());
  }
  for (size_t i = 0; i < afl.size(); i += kAflEntrySize) {
    const uint8_t sfi = afl[i] >> 3;
    const uint8_t first = afl[i + 1], last = afl[i + 2];
    if (sfi == 0 || sfi == 31 || first == 0 || last < first) {
      return cvnlib::NewErrByCode("EMV", "Invalid AFL entry %s",
                                  HexUpper(afl.subspan(i, kAflEntrySize)));
    }
  }
  return std::nullopt;
}

}  // namespace

// Tries the applications in the configured order and stops at the first usable answer. If none
// answers, the last failure is returned; the initial error only survives when the list is empty.
// Success can leave dfName empty: an answer without tag 84 is accepted, but nothing of it is
// merged.
cvnlib::Err TryListedAID(EmvSession& s, Bytes& dfName) {
  dfName.clear();
  const auto apps = glLiveApps();
  cvnlib::Err last =
      cvnlib::NewErrByCode("APDU", "Select Application Fail %s", "no application listed");
  Bytes fci;
  bool found = false;
  for (const std::string& key : apps->Order) {
    // at() throws on a missing key, so each entry of Order must also be in ByAid.
    const EmvAppList& app = apps->ByAid.at(key);
    if (auto e = SelectApplication(s.Reader, app.AID, true, fci)) {
      if constexpr (kEmvTrace) cvnlib::LOGDebug("Check AID %s, Result [%s]", key, ErrorText(*e));
      last = std::move(e);
      continue;
    }
    if (fci.empty()) {
      // 9000 without FCI selects nothing.
      last = cvnlib::NewErrByCode("APDU", "Select Application Fail %s", GetSwDetail(0x90, 0x00));
      continue;
    }
    found = true;
    break;
  }
  if (!found) return last;
  const TlvMap m = TlvParse(fci);
  const auto df = m.Find("84");
  if (!df) return std::nullopt;
  MergeResult(s.Txn, m);
  dfName.assign(df->begin(), df->end());
  return std::nullopt;
}

cvnlib::Err ReadDatas(EmvSession& s, const Bytes& aid) {
  EmvTransaction& t = s.Txn;
  if constexpr (kEmvTrace) cvnlib::LOGDebug("Read Datas %X", aid);
  Bytes fci;
  // A failure here is only logged, and the read goes on with what the first selection merged.
  if (auto e = SelectApplication(s.Reader, aid, true, fci)) {
    cvnlib::LOGDebug("Second Select Result %s", ErrorText(*e));
  }
  MergeResult(t, TlvParse(fci));

  // Directory records.
  uint8_t dir_sfi = 1;
  // Tag 88 names the directory's SFI; without a value for it SFI 1 is read.
  if (const DataElement* e = t.CardData.Find("88"); e && !e->Raw.empty()) dir_sfi = e->Raw[0];
  // The number of directory records is not known beforehand, so a read error is an ordinary way
  // for this loop to end and is not passed on.
  for (int rec = 1; rec <= kLastDirectoryRecord; ++rec) {
    Bytes record;
    if (auto e = ReadRecord(s.Reader, dir_sfi, static_cast<uint8_t>(rec), record)) {
      cvnlib::LOGDebug("SFI[%X] RecNo [%d] Data Read Error: %s ", dir_sfi, rec, ErrorText(*e));
      break;
    }
    if (record.empty()) break;
    cvnlib::LOGDebug("SFI Recno[%X:%X]", dir_sfi, rec);
    MergeResult(t, TlvParse(record));
  }

  // GET PROCESSING OPTIONS with the PDOL data in template 83.
  const Bytes pdol_data = BuildTags(s, "9F38");
  // Sized up front: g++ 12 wrongly warns (-Warray-bounds) about an insert after a braced start.
  Bytes gpo_data;
  // Four bytes of PDOL data give 83 04 and then the data; with none the field is 83 00.
  gpo_data.reserve(2 + pdol_data.size());
  gpo_data.push_back(0x83);
  gpo_data.push_back(static_cast<uint8_t>(pdol_data.size()));
  gpo_data.insert(gpo_data.end(), pdol_data.begin(), pdol_data.end());
  ApduResponse r;
  if (auto e = SendAPDU(s.Reader, genCMD(0x80, 0xA8, 0x00, 0x00), gpo_data, 0x00, r)) return e;
  if (!IsOk(r)) return cvnlib::NewErrByCode("EMV_Key", "Get Processing Opions %s", SwText(r));
  const TlvMap gpo = TlvParse(r.Data);
  MergeResult(t, gpo);
  const DataElement* pdol = t.CardData.Find("9F38");
  cvnlib::LOGDebug("PDOL [%X] Related DATA %X Get Processing Options ResultSW12 %s",
                   pdol ? pdol->Raw : Bytes(), gpo_data, SwText(r));
  if constexpr (kEmvTrace) t.CardData.ShowElement("82");

  // Format 1: AIP and AFL in one value.
  if (auto fixed = gpo.Find("80")) {
    // The value 5C 00 08 01 01 00 splits into AIP 5C 00 and AFL 08 01 01 00. Fewer than two bytes
    // would put first(2) out of range; exactly two give an empty AFL. An answer that carries 82
    // and 94 as tags of their own needs no splitting, as the merge above takes it.
    if (fixed->size() < 2) {
      return cvnlib::NewErrByCode("EMV", "GPO answer of %d bytes has no AIP", fixed->size());
    }
    t.CardData.Set("82", fixed->first(2));
    t.CardData.Set("94", fixed->subspan(2));
  }
  if (const DataElement* aip = t.CardData.Find("82")) {
    uint64_t v = 0;
    // A value that cannot be decoded leaves the AIP as it was.
    if (!DecodeInteger(aip->Raw, v)) t.AIP = v;
  }
  const DataElement* afl_element = t.CardData.Find("94");
  if (afl_element == nullptr) {
    cvnlib::LOGDebug("No AFL");
    return std::nullopt;
  }
  // A copy, because MergeResult in the loop below works on the same transaction and may change the
  // element this pointer refers to.
  const Bytes afl = afl_element->Raw;
  cvnlib::LOGDebug("AFL Processing");
  if constexpr (kEmvTrace) cvnlib::LOGDebug("AFL Processing %X", afl);
  // The whole list is checked before the first record is read, so a bad later entry does not leave
  // a half-read card.
  if (auto e = CheckAfl(afl)) return e;

  for (size_t i = 0; i < afl.size(); i += kAflEntrySize) {
    const uint8_t sfi = afl[i] >> 3;
    // Held as int: with last at 255 a uint8_t counter would wrap to 0 and the loop would never
    // end.
    const int first = afl[i + 1], last = afl[i + 2], oda_count = afl[i + 3];
    if constexpr (kEmvTrace) {
      cvnlib::LOGDebug("AFL Read Start SFI %X Dar %d Rec %d-%d ", sfi, oda_count, first, last);
    }
    // The ODA records are the entry's first ones by position, read or not.
    for (int rec = first; rec <= last; ++rec) {
      // For records 2 to 4 with a count of 1, record 2 gives 0 < 1 and is taken, while record 3
      // gives 1 < 1 and is not.
      const bool for_oda = rec - first < oda_count;
      Bytes record;
      if (auto e = ReadRecord(s.Reader, sfi, static_cast<uint8_t>(rec), record)) {
        cvnlib::LOGDebug("AFL read Error %s", ErrorText(*e));
        // One unreadable record does not end the read; a field lost with it is reported later by
        // its getter.
        continue;
      }
      if (record.empty()) {
        cvnlib::LOGDebug("SFI from AFL Recno[%X:%X] DAR %d Empty Data", sfi, rec, oda_count);
      }
      const TlvMap m = TlvParse(record);
      if (for_oda) {
        // 0x58 is 11 << 3, so this splits SFIs 1 to 10 from the higher ones, whose records are
        // added whole, template bytes included.
        if (afl[i] < kFirstProprietaryAflByte) {
          if (auto v = m.Find("_70")) t.SdaData.insert(t.SdaData.end(), v->begin(), v->end());
        } else {
          t.SdaData.insert(t.SdaData.end(), record.begin(), record.end());
        }
      }
      MergeResult(t, m);
    }
  }
  return std::nullopt;
}

cvnlib::Err EmvCardRead(EmvSession& s) {
  EmvTransaction& t = s.Txn;
  Bytes atr;
  // The null test must come first, since the second operand calls through the pointer. Both cases
  // report the same error.
  if (s.Reader == nullptr || s.Reader->IccActivate(atr)) {
    return cvnlib::NewErrByCode("351", "Чип унших алдаа");
  }
  if constexpr (kEmvTrace) cvnlib::LOGDebug("card_atr %s", HexUpper(atr));

  Bytes df_name;
  if (auto e = TryListedAID(s, df_name)) {
    cvnlib::LOGError("AppSel Error: %s", ErrorText(*e));
    return e;
  }
  if constexpr (kEmvTrace) cvnlib::LOGDebug("AppId: %X", df_name);
  {
    const auto apps = glLiveApps();
    // The search uses the name the card returned, not the listed AID that was sent. A name that
    // differs from every key, such as a longer one, leaves a default EmvAppList.
    auto it = apps->ByAid.find(HexUpper(df_name));
    t.SelectedApp = it == apps->ByAid.end() ? EmvAppList{} : it->second;
  }
  if (auto e = ReadDatas(s, df_name)) {
    cvnlib::LOGError("Read Data Error: %s", ErrorText(*e));
    return e;
  }
  cvnlib::LOGDebug("Read Data Success");

  cvnlib::Err oda_err;
  // SDA and DDA are judged separately, so a card that offers both goes through both. They can
  // share oda_err because each one resets it on entry.
  if (t.AIP & kAipSda) {
    const bool ok = AuthenticateSda(s, oda_err);
    cvnlib::LOGDebug("SDA Verify Supported Checking");
    if (oda_err) {
      cvnlib::LOGDebug("SDA Verify Fail With Error %s", ErrorText(*oda_err));
      if constexpr (kEmvTrace) t.CardData.ShowElement("82");
    }
    if (ok) {
      cvnlib::LOGDebug("SDA OK");
    } else {
      cvnlib::LOGDebug("SDA Verify Fail");
      t.TVR |= kTvrSdaFailed;
    }
  } else {
    cvnlib::LOGDebug("SDA Verify Not Supported");
  }
  if (t.AIP & kAipDda) {
    cvnlib::LOGDebug("DDA Verify Supported Checking");
    const bool ok = AuthenticateDda(s, oda_err);
    if (oda_err) {
      cvnlib::LOGDebug("DDA Verify Fail With Error %s", ErrorText(*oda_err));
      if constexpr (kEmvTrace) t.CardData.ShowElement("82");
    }
    if (ok) {
      cvnlib::LOGDebug("DDA OK");
    } else {
      t.TVR |= kTvrDdaFailed;
      cvnlib::LOGDebug("DDA Verify Fail");
    }
  } else {
    cvnlib::LOGDebug("DDA Verify Not Supported");
  }

  Bytes version;
  // The version itself is not used further here; the call makes the read fail when the getter
  // cannot supply it.
  if (auto e = GetEmvAppVersion(t, version)) return ReadFailure(*e);

  // Each field is written as it is read; the first missing one ends the read.
  const std::string name = GetCardHolderName(t);
  GlCurrent().UpdateTxn([&](KioskTransaction& k) { k.CardHolderName = name; });
  using Getter = cvnlib::Err (*)(const EmvTransaction&, std::string&);
  // Pairs each getter with the field it fills, and the order decides what is left after a failure:
  // if GetEmvPan fails, Track2, AppName and AID are already written, while PAN and ExpiryDate keep
  // their earlier values.
  const std::pair<Getter, std::string KioskTransaction::*> fields[] = {
      {GetEmvTrack2, &KioskTransaction::Track2},
      {GetEmvAppName, &KioskTransaction::AppName},
      {GetEmvAID, &KioskTransaction::AID},
      {GetEmvPan, &KioskTransaction::PAN},
      {GetEmvExpDate, &KioskTransaction::ExpiryDate},
  };
  for (const auto& [get, field] : fields) {
    std::string value;
    if (auto e = get(t, value)) return ReadFailure(*e);
    std::string KioskTransaction::*member = field;  // a binding cannot be captured everywhere
    GlCurrent().UpdateTxn([&](KioskTransaction& k) { k.*member = value; });
  }
  return std::nullopt;
}

cvnlib::Err EmvCardInsertProc() {
  // The reader slot first, then the EMV record: the reset takes only the record.
  auto reader = GlCurrent().CardReader();
  // Held until the card read returns, so other users of the EMV record that take this mutex wait
  // for the whole exchange with the card.
  std::lock_guard lock(GlCurrentEmvTxnMutex());
  // A copy, so the session keeps the amount, trace number and start time of this moment even if
  // the kiosk transaction changes during the read.
  const KioskTransaction k = GlCurrent().Txn();
  EmvSession s{GlCurrentEmvTxn(), reader.get(), k.AmountMinor, k.TraceNo, k.StartTime};
  return EmvCardRead(s);
}

}  // namespace app::hw::emv
