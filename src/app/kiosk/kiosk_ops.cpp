/*
 * Runs the device operations around GlCurrent(), which hands out the device slots and holds the
 * transaction that the steps share. A dispenser command takes its slot, connects, acts and lets a
 * scope guard disconnect. The sale read checks the request and the limits before it touches the
 * reader, then stores the tracks in the transaction, which the chip or the magnetic branch
 * completes. The key download starts one transaction per program and builds each request from it,
 * so StartNewTransaction has to come before KeyExchange. A host refusal can arrive in `result`
 * without an error being returned.
 */
#include "app/kiosk/kiosk_ops.hpp"

#include <map>
#include <optional>
#include <string>

#include "app/crypto/envelope.hpp"
#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/emv/emv_reader.hpp"
#include "app/iso_host/iso_host.hpp"
#include "app/kiosk/device_setup.hpp"
#include "app/util/health.hpp"
#include "app/util/host_helpers.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"
#include "platform/clock.hpp"

namespace app::hw {

namespace {

using data::HwBaseResult;

constexpr const char* kSimOutText = "Сим карт дууссан байна. Та үйлчилгээний ажилтанд хандана уу.";
constexpr const char* kSimReadErrorText = "ICC Card Read Error";
constexpr const char* kSimNoEmptyText = "ICC Card-н дугаар хоосон байна.";
constexpr const char* kMaxLimitText = "Нэг удаад хийх гүйлгээний дээд хязгаар хэтэрсэн.";
constexpr const char* kMinLimitText = "Нэг удаад хийх гүйлгээний доод хязгаарт хүрээгүй.";
constexpr const char* kReaderConflictText = "Test creator Operation conflict: Sankyo Connected";
constexpr const char* kNoCardText = "Карт уншиж чадсангүй";
constexpr const char* kTrackReadText = "Карт унших алдаа.";
constexpr int kSimNoTries = 3;
// Field 48 of a key download: two bytes, the working key, the network key.
constexpr size_t kKeyFieldSize = 34;
// Both keys have this size, so kKeyFieldSize has to follow a change here: 2 + 2 * 16 = 34.
constexpr size_t kKeySize = 16;

void Succeed(HwBaseResult& result, const char* text = kOkText) {
  result.Status = true;
  result.Ret["response_code"] = kOkCode;
  result.Ret["response_msg"] = text;
}

// Copies the setting out while the config lock is held, so no reference into the shared config
// outlives the lock. Each call reads the current value.
std::string AppSetting(std::string data::AppSettingsSection::*member) {
  std::string v;
  data::WithConfigLocked([&](const data::SysConfigData& c) { v = c.AppSettings.*member; });
  return v;
}

bool IsIM300() { return AppSetting(&data::AppSettingsSection::PEDType) == kPedTypeIM300; }

// Disconnects the dispenser when the scope ends.
struct DispenserDisconnect {
  CardDispenserBase& d;
  ~DispenserDisconnect() { (void)d.Disconnect(); }
};

// The support phone is read from the settings when the refusal is built, so a changed number shows
// without a restart.
std::string LimitText(const char* first) {
  return std::string(first) + " Orvik системийн " +
         AppSetting(&data::AppSettingsSection::SupportPhone) + " утсанд хандна уу.";
}

// Byte for byte, with no character conversion; an empty buffer gives an empty string.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The key-download request of the transaction now open.
OstraISO KeyRequest(const KioskTransaction& t) {
  // F12 and F13 come from the same StartTime that KeyExchange hands to SendAndRcvISO, so the
  // fields and the call agree on the moment of the request.
  const platform::LocalTime lt = platform::ToLocal(t.StartTime);
  OstraISO r;
  r.Proccode = iso::Numeric("920000");
  // The fields have fixed widths, hence the zero padding: trace 42 becomes "000042", 09:05:07
  // becomes "090507" and 4 March becomes "0304".
  r.STAN = iso::Numeric(cvnlib::Format("%06d", t.TraceNo));
  r.F12 = iso::Numeric(cvnlib::Format("%02d%02d%02d", lt.hour, lt.minute, lt.second));
  r.F13 = iso::Numeric(cvnlib::Format("%02d%02d", lt.month, lt.day));
  r.Termname = iso::Alphanumeric(t.TerminalID);
  r.MerchandID = iso::Alphanumeric(t.MerchantID);
  return r;
}

// The working and network keys of a key-download reply into the PIN pad.
cvnlib::Err LoadHostKeys(PedDeviceBase& pad, const OstraISO& reply) {
  // A reply without field 48 counts as an empty one and fails the length check below, before any
  // slice is taken. A longer field passes and its tail is ignored.
  const Bytes f48 = reply.F48 ? reply.F48->GetBytes() : Bytes();
  if (f48.size() < kKeyFieldSize) {
    return cvnlib::NewErrByCode("KeyLoad", cvnlib::Format("Key field 48 of %d bytes", f48.size()));
  }
  // Bytes 0 and 1 are skipped; the working key is bytes 2 to 17 and the network key bytes 18 to
  // 33.
  const Bytes wk(f48.begin() + 2, f48.begin() + 2 + kKeySize);
  const Bytes nk(f48.begin() + 2 + kKeySize, f48.begin() + 2 + 2 * kKeySize);
  // The working key goes first, and its failure keeps the network key from being sent. If only the
  // second load fails, the pad has already taken the new working key.
  if (auto e = pad.LoadWK(wk)) return e;
  return pad.LoadNK(nk);
}

// The two JSON types differ in how they store objects, so each value is carried over as text:
// dumped from one and parsed into the other.
std::map<std::string, nlohmann::ordered_json> Ordered(
    const std::map<std::string, nlohmann::json>& m) {
  std::map<std::string, nlohmann::ordered_json> out;
  for (const auto& [k, v] : m) out[k] = nlohmann::ordered_json::parse(v.dump());
  return out;
}

// One key download for the transaction now open: the exchange, the keys, the reply keys into
// `out` and their registration at the host.
cvnlib::Err KeyExchange(PedDeviceBase& pad, std::map<std::string, nlohmann::json>& out,
                        bool logAcq) {
  // A copy of the transaction, so the request fields, the reference and the start time all belong
  // to one state even if the shared transaction changes during the exchange.
  const KioskTransaction t = GlCurrent().Txn();
  OstraISO request = KeyRequest(t);
  OstraISO reply;
  if (auto e = SendAndRcvISO("0800", "SKEY", t.CvRefNo, t.StartTime, request, reply)) return e;
  if (logAcq) cvnlib::LOGDebug("ACQ TID: %s", t.TerminalID);
  if (auto e = LoadHostKeys(pad, reply)) return e;
  // Reached only when both keys are in the pad, so a failed exchange leaves `out` as it was. The
  // result of the registration that follows is dropped: the keys are loaded by then and the
  // download still counts as done.
  IsoToMsp(reply, out);
  (void)util::RegisterFeedback(GlCurrent().Txn().HostID, Ordered(out));
  return std::nullopt;
}

}  // namespace

cvnlib::Err CancelAll() {
  cvnlib::LOGDebug("Start [CancellAll]");
  CurrentOperation& c = GlCurrent();
  SlotGuard<CardReaderBase> reader = c.CardReader();
  SlotGuard<PedDeviceBase> ped = c.PedDevice();
  SlotGuard<CardDispenserBase> dispenser = c.Dispenser();
  // Comes before any device call, so the transaction is reset even when the eject below fails.
  TransactionReset();
  if (dispenser && dispenser->IsDispenserConnect()) (void)dispenser->Disconnect();
  cvnlib::Err result;
  // Read once, so the reader and the PIN pad are treated alike even if the setting changes
  // meanwhile.
  const bool im300 = IsIM300();
  if (!im300 && reader) {
    Bytes reply;
    if (reader->IsCardInserted()) {
      result = reader->CardEject(reply);
    } else {
      if (!reader->IsCardReaderConnect()) {
        if (auto e = reader->ConnectCardReader()) cvnlib::LOGDebug("Connect Failed %s", *e);
      }
      // A reader that finds a card left inside hands it back itself and answers true: a
      // failure then is that eject's, and the card is still there.
      bool inside = false;
      const cvnlib::Err checked = reader->CheckCard(inside);
      // An error with `inside` true is the reader's own failed eject and is returned. No error
      // with `inside` false still gets an explicit eject. An error with `inside` false reports no
      // card, so it is dropped, and no error with `inside` true means the card was already handed
      // back.
      if (checked && inside) {
        result = checked;
      } else if (!checked && !inside) {
        result = reader->CardEject(reply);
      }
    }
    (void)reader->Disconnect();
  }
  if (!im300 && ped && ped->IsPedConnect()) (void)ped->Disconnect();
  cvnlib::LOGDebug("End [CancellAll]");
  return result;
}

cvnlib::Err DispenserInitCommand() {
  SlotGuard<CardDispenserBase> d = GlCurrent().Dispenser();
  if (!d) return d.Missing();
  if (auto e = d->ConnectCardDispenser()) {
    cvnlib::LOGDebug("Connect Failed %v", *e);
    return e;
  }
  // Declared after the connect, so a failed connect is not followed by a disconnect, and after
  // `d`, so it is destroyed first and disconnects while the slot is still held.
  DispenserDisconnect off{*d};
  std::string status;
  cvnlib::Err e = d->DispenserInit(status);
  if (e) {
    cvnlib::LOGError("Creator Init Fail %s", *e);
  } else {
    cvnlib::LOGDebug("status : %s", status);
  }
  return e;
}

// On a Creator 571 the initialisation is a complete connect, init and disconnect of its own. It
// runs before this function takes the slot, and the connect below opens the device again for the
// read.
cvnlib::Err DispenserGetSimNoCommand(HwBaseResult& result) {
  if (AppSetting(&data::AppSettingsSection::DispenserType) == kDispenserCreator571) {
    if (auto e = DispenserInitCommand()) {
      cvnlib::LOGDebug("DispenserGetSimNoCommand Init Error %s", *e);
      return e;
    }
  }
  SlotGuard<CardDispenserBase> d = GlCurrent().Dispenser();
  if (!d) return d.Missing();
  if (auto e = d->ConnectCardDispenser()) {
    cvnlib::LOGError("Connect Failed %v", *e);
    return e;
  }
  DispenserDisconnect off{*d};
  std::string simNo, fullSimNo;
  // Each try starts with fresh status bytes and empty numbers, so nothing from a binned card can
  // pass for the next one's. Three unreadable cards in a row all go to the bin, and the loop then
  // ends in "u003".
  for (int i = 0; i < kSimNoTries; ++i) {
    DispenserStatusBytes st;
    simNo.clear();
    fullSimNo.clear();
    cvnlib::Err e = d->DispenserGetSimNo(st, simNo, fullSimNo);
    if (!e) {
      // A read that succeeds but yields no number uses up a try without moving the card.
      if (!simNo.empty() || !fullSimNo.empty()) break;
      continue;
    }
    // The status bytes are characters, so they are compared with '0' and '1', not with numbers.
    // This test comes before the one on st0, so an out-of-cards status wins and nothing is sent to
    // the bin.
    if (st.st1 == '0' || st.st2 == '1') {
      // The scope guard discards the result of its disconnect, so a failure is logged here.
      if (auto de = d->Disconnect()) cvnlib::LOGError("Creator Init Fail Disconnect %s", *de);
      return cvnlib::NewErrByCode("u001", kSimOutText);
    }
    if (st.st0 != '2') {
      cvnlib::LOGError("Creator DispenserGetSimNo Error: %s", *e);
      return cvnlib::NewErrByCode("u002", kSimReadErrorText);
    }
    // A card stands at the IC position unread: into the bin, and the next one.
    DispenserStatusBytes binSt;
    if (auto be = d->DispenserCardToBin(binSt)) {
      cvnlib::LOGError("Creator Init Fail %s", *be);
      return be;
    }
  }
  // The short number is required: a read that gave only the full number leaves the loop but still
  // ends here.
  if (simNo.empty()) return cvnlib::NewErrByCode("u003", kSimNoEmptyText);
  Succeed(result);
  result.Ret["sim_no"] = simNo;
  result.Ret["full_simno"] = fullSimNo;
  cvnlib::LOGInfo("*** simNo : %s", simNo);
  cvnlib::LOGInfo("simNo : %s", simNo);
  return std::nullopt;
}

cvnlib::Err DispenserGetSimCardCommand(HwBaseResult& result) {
  if (AppSetting(&data::AppSettingsSection::DispenserType) == kDispenserCreator571) {
    if (auto e = DispenserInitCommand()) {
      cvnlib::LOGDebug("DispenserGetSimCardCommand Init Error");
      return e;
    }
  }
  SlotGuard<CardDispenserBase> d = GlCurrent().Dispenser();
  if (!d) return d.Missing();
  if (auto e = d->ConnectCardDispenser()) {
    cvnlib::LOGDebug("Connect Failed %v", *e);
    return e;
  }
  DispenserDisconnect off{*d};
  DispenserStatusBytes st;
  if (auto e = d->DispenserGetSimCard(st)) {
    cvnlib::LOGError("Creator get sim card fail %s", *e);
    // A failed dispense gets the code "u005" around the device's own text, while connect and init
    // errors pass through with their own codes.
    return cvnlib::NewErrByCode("u005", e->Error());
  }
  Succeed(result);
  return std::nullopt;
}

// Works without the initialisation that the other two commands run first on a Creator 571.
cvnlib::Err DispenserCardToBinCommand(HwBaseResult& result) {
  SlotGuard<CardDispenserBase> d = GlCurrent().Dispenser();
  if (!d) return d.Missing();
  if (auto e = d->ConnectCardDispenser()) {
    cvnlib::LOGDebug("Connect Failed %v", *e);
    return e;
  }
  DispenserDisconnect off{*d};
  DispenserStatusBytes st;
  if (auto e = d->DispenserCardToBin(st)) {
    cvnlib::LOGError("Creator Init Fail %s", *e);
    return e;
  }
  Succeed(result);
  return std::nullopt;
}

cvnlib::Err TestCreator(std::string_view serviceName, const nlohmann::ordered_json& serviceParams,
                        const std::vector<data::BinList>& binList, HwBaseResult& result) {
  cvnlib::LOGDebug("Start [TestCreator]");
  SaleRequestParams p;
  // A refused request returns here, before the transaction or the reader is touched.
  if (auto e = CheckSaleRequestParams(serviceName, serviceParams, binList, p)) return e;

  // The limits of the last health reply, as exact decimals (no number counts as 0).
  const cvnlib::Decimal amount = cvnlib::Decimal::ParseOrZero(p.AmountText);
  // A copy, so the iterators below stay valid if a new health reply replaces the shared one.
  const auto info = util::GlHealthData().Ret.Info;
  if (auto it = info.find("one_time_max_limit"); it != info.end()) {
    // A limit missing from the reply is not checked. An amount equal to the maximum passes: with
    // 5000, 5000 goes on and 5000.01 is refused. A maximum that is no number counts as 0 and so
    // refuses every positive amount.
    if (cvnlib::Decimal::ParseOrZero(it->second) < amount) {
      return cvnlib::NewErrByCode("E026", LimitText(kMaxLimitText));
    }
  }
  if (auto it = info.find("one_time_min_limit"); it != info.end()) {
    if (amount <= cvnlib::Decimal::ParseOrZero(it->second)) {
      return cvnlib::NewErrByCode("E025", LimitText(kMinLimitText));
    }
  }

  // The read goes on without the program's acquirer data; the trace and time are new anyway.
  if (auto e = StartNewTransaction(p.AmountText, p.CvRefNo, p.PrgName)) {
    cvnlib::LOGDebug("StartNewTransaction %s", *e);
  }

  SlotGuard<CardReaderBase> reader = GlCurrent().CardReader();
  if (!reader) return reader.Missing();
  // A successful read leaves the reader connected, so a second one is refused until something such
  // as CancelAll has disconnected it.
  if (reader->IsCardReaderConnect()) return cvnlib::NewErrByCode("E065", kReaderConflictText);
  // No scope guard here: from this point even an error return leaves the reader connected, and the
  // clean-up is up to the caller.
  if (auto e = reader->ConnectCardReader()) {
    cvnlib::LOGDebug("Connect Failed %v", *e);
    return e;
  }
  if (auto e = reader->InitReaderDevice()) {
    cvnlib::LOGError("Creator Init Fail %s", *e);
    return e;
  }
  if (auto e = reader->AcceptMag()) {
    cvnlib::LOGError("Creator Card Accept Fail %s", *e);
    return e;
  }
  std::string inserted;
  if (auto e = reader->WaitInsertCard(kCardInsertWait, inserted)) {
    cvnlib::LOGError("Card Insert Wait Error Result %s", *e);
    return e;
  }
  cvnlib::LOGDebug("Card Insert Success Result %s", inserted);
  // The wait can end without an error and still report nothing inserted, which is treated as no
  // card.
  if (inserted.empty()) return cvnlib::NewErrByCode("367", kNoCardText);

  Bytes track1, track2;
  // Both tracks are tried before either result is judged. Track 1 only supplies the holder's name,
  // so its failure is logged; without track 2 there is no card number, so its failure ends the
  // read.
  const cvnlib::Err t1Err = reader->ReadTrack1(track1);
  const cvnlib::Err t2Err = reader->ReadTrack2(track2);
  if (t1Err) cvnlib::LOGDebug("Track 1 not read: %s", *t1Err);
  if (t2Err) return cvnlib::NewErrByCode("341", kTrackReadText);
  GlCurrent().UpdateTxn([&](KioskTransaction& t) {
    t.Track1 = Text(track1);
    t.Track2 = Text(track2);
  });

  // Takes no arguments, so the tracks have to be in the shared transaction before this call.
  if (IsChipCardSvcCode()) {
    cvnlib::LOGDebug("IsChipCardSvcCode");
    GlCurrent().UpdateTxn([](KioskTransaction& t) { t.IsChip = true; });
    if (auto e = emv::EmvCardInsertProc()) return e;
  } else {
    GlCurrent().UpdateTxn([](KioskTransaction& t) {
      t.IsChip = false;
      // The holder is the second field of track 1; none without a "^".
      const size_t a = t.Track1.find('^');
      if (a == std::string::npos) {
        t.CardHolderName.clear();
      } else {
        const size_t b = t.Track1.find('^', a + 1);
        // For "B12^AB CD^99", a is 3 and b is 9, so 5 characters from index 4 give "AB CD".
        // Without a second "^" the length is npos and the rest of the track is taken.
        t.CardHolderName = t.Track1.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      }
      // Gets the track as it was read; only afterwards is the first "=" turned into "d", so
      // "4000=2512" is stored as "4000d2512".
      GetPanFromTrack2(t.Track2, t.PAN, t.ExpiryDate);
      if (const size_t eq = t.Track2.find('='); eq != std::string::npos) t.Track2[eq] = 'd';
    });
  }
  if (auto e = ValidateCard()) return e;
  Succeed(result, kCardReadText);
  return std::nullopt;
}

cvnlib::Err ConfirmSaleCompleted(const data::OperationSaleCompleteReqJSON& request,
                                 HwBaseResult& result) {
  cvnlib::LOGDebug("Start [ConfirmSaleCompleted]");
  util::RemoteResponse reply;
  if (auto e = util::CompleteTranasction(request.CvRefNo, request.TraceNo, request.Ddtd, reply)) {
    return e;
  }
  // The host's answer: its ret, or, when it came sealed ("iso_data_1"), the ret opened under
  // the host key the request was sealed with.
  nlohmann::ordered_json answer(Ordered(reply.Ret));
  // An "iso_data_1" that is not a string is not taken for a sealed answer, and the plain ret is
  // used as it stands.
  if (auto sealed = answer.find("iso_data_1"); sealed != answer.end() && sealed->is_string()) {
    nlohmann::ordered_json opened;
    if (auto e = crypto::DecryptIsoJSONv3(sealed->get<std::string>(),
                                          data::GlCvSettingData().NetEncKey, opened)) {
      cvnlib::LOGError("DecryptIsoJSONv3 Error : %s", *e);
      return e;
    }
    // Opened content that is no object becomes an empty one, so the lookups below find nothing
    // instead of failing.
    answer = opened.is_object() ? opened : nlohmann::ordered_json::object();
  }
  // Texts, never null: a member the host left out is empty, a refusal without a ret gives its
  // message's code and body.
  auto value = [&](const char* key, const char* msgKey) {
    auto it = answer.find(key);
    if (it != answer.end() && !it->is_null())
      return it->is_string() ? it->get<std::string>() : it->dump();
    return reply.StatusCode == "ok" ? std::string() : cvnlib::ValueOf(reply.Msg, msgKey);
  };
  result.Ret["response_code"] = value("response_code", "code");
  result.Ret["response_msg"] = value("response_msg", "body");
  // Follows the outer status code, not the response_code inside the answer, so the two can differ.
  result.Status = reply.StatusCode == "ok";
  cvnlib::LOGDebug("*** SetCardReaderStatusNormal");
  // Runs for a refused sale too, but not when the host call or the opening of the sealed answer
  // failed, since those return earlier.
  SetCardReaderStatusNormal();
  return std::nullopt;
}

cvnlib::Err SyncKey(HwBaseResult& result) {
  cvnlib::LOGDebug("Start [SyncKey]");
  // A failed load is only logged, and the download goes on with the acquirer settings at hand.
  if (auto e = GlCurrent().AcqLoad()) cvnlib::LOGDebug("AcqLoad %s", *e);
  if (auto e = util::GetHealthCheck()) {
    cvnlib::LOGError("Remote Connect Failed %v", *e);
    return e;
  }
  const util::HealthData health = util::GlHealthData();
  // A host that answers but is not ready is no error: its code and message go into `result`, and
  // the pad is not touched.
  if (health.Ret.ResponseCode != kOkCode) {
    result.Ret["response_code"] = health.Ret.ResponseCode;
    result.Ret["response_msg"] = health.Ret.ResponseMsg;
    return std::nullopt;
  }

  // The pad is connected for the download and disconnected on every way out.
  SlotGuard<PedDeviceBase> ped = GlCurrent().PedDevice();
  if (!ped) return ped.Missing();
  if (auto e = ped->ConnectPedDevice()) {
    cvnlib::LOGError("Connection Fail error %v", *e);
    return e;
  }
  struct PadDisconnect {
    PedDeviceBase& pad;
    ~PadDisconnect() { (void)pad.Disconnect(); }
  } off{*ped};

  if (data::GlRunMode() != "STAGE") {
    if (auto e = ped->InitPedDevice()) {
      cvnlib::LOGError("Device MutualCheck %s", *e);
      return e;
    }
  }
  // Read before StartNewTransaction replaces the transaction, so the first download runs for the
  // program that was current.
  const std::string prg = GlCurrent().Txn().PrgName;
  if (auto e = StartNewTransaction("0", "002", prg)) cvnlib::LOGDebug("SKEY %s", *e);
  if (auto e = KeyExchange(*ped, result.Ret, false)) return e;

  // The first failing program ends the loop. Keys already loaded for earlier programs stay in the
  // pad, and their replies stay in `result`.
  for (const auto& entry : GlAcquirerSettings()) {
    const std::string& program = entry.first;
    if (auto e = StartNewTransaction("0", "002", program)) cvnlib::LOGDebug("SKEY %s", *e);
    std::map<std::string, nlohmann::json> acq;
    if (auto e = KeyExchange(*ped, acq, true)) return e;
    // The prefix keeps each program's reply apart from the members that the first download put
    // straight into Ret.
    result.Ret["prg_" + program] = acq;
  }
  return std::nullopt;
}

}  // namespace app::hw
