/*
 * Drives SendAndRcvISO against a simulated host and checks what is packed, ciphered, posted, read
 * back and logged. The fixture resets the kiosk context, prepares the parser and puts in a
 * CipherPed whose journal the test also holds. A message goes from an OstraISO through Send to a
 * host route, which records the exchange, and the answer fills the reply object. Tests that post
 * an operation ciphered by the pad call DownloadKeys first, because the pad ciphers under the
 * network key that came with the key reply.
 */
#include "app/iso_host/iso_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/crypto/ciphers.hpp"
#include "app/data/current_proc.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app_iso_host/cipher_ped.hpp"
#include "cvnlib_iso8583/hex.hpp"
#include "sim/host_sim_fixture.hpp"
#include "sim/host_sim_iso.hpp"

namespace app::hw {
namespace {

using iso_test::Hex;
using iso_test::PadJournal;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// In a POSIX TZ string the offset counts westward, so -8 puts local time eight hours ahead of UTC.
constexpr const char* kZone = "<+08>-8";

// 10:30:15 on 21 December 2026 in the pinned zone (UTC+8).
platform::Clock::WallTime TxnTime() {
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + hours(2) + minutes(30) +
         seconds(15);
}

// The bitmap 20 38 00 00 00 C0 00 00 marks the fields that follow: 20 is field 3, 38 is fields 11,
// 12 and 13, and C0 in the sixth byte is fields 41 and 42. Two bytes of message type, eight of
// bitmap and 34 of fields make 44 bytes.
const iso::ByteString kKeyRequest =
    Hex("08 00 20 38 00 00 00 C0 00 00 92 00 00 00 01 23 10 30 15 12 21 31 33 31 30 30 31 30 31 "
        "20 20 20 20 20 4D 45 52 43 48 41 4E 54 30 31");

OstraISO KeyRequest() {
  OstraISO r;
  r.Proccode = iso::Numeric("920000");
  r.STAN = iso::Numeric("000123");
  r.F12 = iso::Numeric("103015");
  r.F13 = iso::Numeric("1221");
  r.Termname = iso::Alphanumeric("13100101");
  r.MerchandID = iso::Alphanumeric("MERCHANT01");
  return r;
}

const std::string kPan = "4000123456789012";
const std::string kTrack2 = "4000123456789012D25122011234567";

// Trace number, time, date and terminal are those of the key request. The amount is in minor
// units: 15000 is the 150.00 of the transaction.
OstraISO SaleRequest() {
  OstraISO r = KeyRequest();
  r.Proccode = iso::Numeric("000000");
  r.PAN = iso::Llnumeric(kPan);
  r.Amount = iso::Numeric("15000");
  r.F22 = iso::Numeric("051");
  r.Track2 = iso::Llnumeric(kTrack2);
  r.F49 = iso::Alphanumeric("496");
  r.F52 = iso::Binary(Hex("A1 B2 C3 D4 E5 F6 07 18"));
  // The log check of the sale test searches for the first six bytes, 9F 26 08 C0 FF EE, so both
  // places must change together.
  r.F55 = iso::Lllvar(Hex("9F 26 08 C0 FF EE 00 11 22 33 44"));
  return r;
}

class IsoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because setenv may invalidate what getenv returned.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", kZone, 1);
    tzset();
    env_.Register();
    routes_ = sim::AddIsoRoutes(env_.host());
    ResetKioskStateForTest();
    PrepareProtocol60();
    GlCurrent().UpdateTxn([](KioskTransaction& t) {
      t.CvRefNo = "CV0001";
      t.TerminalID = sim::kTestTerminalId;
      t.MerchantID = "MERCHANT01";
      t.MerchantName = "Test merchant";
      t.ReaderID = "ZT598-0042";
    });
    // The context owns the pad but the journal is shared, so pad_ can still be read after the
    // context drops the pad.
    GlCurrent().PedDevice().Replace(std::make_unique<iso_test::CipherPed>(pad_));
  }
  void TearDown() override {
    ResetKioskStateForTest();
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  cvnlib::Err Send(const char* mti, const char* op, OstraISO& request, OstraISO& reply) {
    return SendAndRcvISO(mti, op, "CV0001", TxnTime(), request, reply);
  }
  // The key download, which leaves the host's keys in the pad.
  void DownloadKeys() {
    OstraISO req = KeyRequest(), reply;
    ASSERT_FALSE(Send("0800", "SKEY", req, reply));
    ASSERT_TRUE(reply.F48);
    const iso::ByteString& f48 = reply.F48->Value;
    // Two leading bytes, sixteen for LoadWK and sixteen for LoadNK make 34. The size is checked
    // first because the iterator arithmetic below relies on it.
    ASSERT_EQ(f48.size(), 34u);
    ASSERT_FALSE(GlCurrent().PedDevice()->LoadWK(cvnlib::Bytes(f48.begin() + 2, f48.begin() + 18)));
    // This is the key the pad ciphers with: EncryptByPED and DecryptByPED read slot 11, not slot
    // 12.
    ASSERT_FALSE(GlCurrent().PedDevice()->LoadNK(cvnlib::Bytes(f48.begin() + 18, f48.end())));
  }

  sim::HostTestEnv env_;
  std::shared_ptr<sim::IsoHostRoutes> routes_;
  std::shared_ptr<PadJournal> pad_ = std::make_shared<PadJournal>();
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST(IsoPacket, KeyDownloadRequestPacket) {
  OstraISO r = KeyRequest();
  iso::Message m;
  m.MTI = "0800";
  m.MTIEncode = 1;
  m.Data = &r;
  iso::ByteString bytes;
  ASSERT_FALSE(m.Bytes(bytes));
  ASSERT_EQ(bytes, kKeyRequest);
  const cvnlib::Bytes packet = makeNetworkISO(bytes, 0x00, 0x20DB, 0xDBDB);
  // 51 is seven bytes of head plus the 44 of the message. The length 00 31 is 49, since it leaves
  // out its own two bytes; then come the single byte 00 and the two words, high byte first.
  ASSERT_EQ(packet.size(), 51u);
  EXPECT_EQ(cvnlib::Bytes(packet.begin(), packet.begin() + 7), Hex("00 31 00 20 DB DB DB"));
  EXPECT_EQ(cvnlib::Bytes(packet.begin() + 7, packet.end()), kKeyRequest);
}

TEST(IsoPacket, PathTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"SALE", "/v1/sale"},      {"VOID", "/v1/void"},         {"REFUND", "/v1/refund"},
      {"ECHO", "/v1/echo_test"}, {"SKEY", "/v1/download_key"}, {"REVERSAL", "/v1/reversal"},
  };
  for (const auto& [op, path] : rows) EXPECT_EQ(IsoPathOf(op), path) << op;
  // Names are matched by case, and an unknown one gives an empty path, which SendAndRcvISO refuses
  // as a bad operation.
  EXPECT_EQ(IsoPathOf("sale"), "");
  EXPECT_FALSE(IsoNeedsPed("ECHO"));
  EXPECT_FALSE(IsoNeedsPed("SKEY"));
  EXPECT_TRUE(IsoNeedsPed("REVERSAL"));
}

TEST_F(IsoHostTest, KeyDownloadPostsThePacketWithoutThePinPad) {
  OstraISO req = KeyRequest(), reply;
  ASSERT_FALSE(Send("0800", "SKEY", req, reply));
  const auto xs = routes_->Exchanges();
  ASSERT_EQ(xs.size(), 1u);
  const sim::IsoExchange& x = xs[0];
  EXPECT_EQ(x.path, "/v1/download_key");
  EXPECT_EQ(x.packet, makeNetworkISO(kKeyRequest, 0, 0x20DB, 0xDBDB));
  EXPECT_EQ(x.send_crypto["iso_99"], app::crypto::HexEncodeUpper(x.packet));
  // The clear JSON: its keys in order, empty ones left out but the last three.
  std::vector<std::string> keys;
  // The order can be compared only because this JSON type keeps insertion order; a plain
  // nlohmann::json would sort the keys.
  for (const auto& [k, v] : x.send_crypto.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation", "iso_99", "reader_id", "version",
                                            "term_app_name", "time", "date", "model", "terminal_id",
                                            "merchant_id", "merchant_name"}));
  EXPECT_EQ(x.send_crypto["operation"], "SKEY");
  EXPECT_EQ(x.send_crypto["reader_id"], "ZT598-0042");
  EXPECT_EQ(x.send_crypto["version"], "2099-01-01 No Setup");
  EXPECT_EQ(x.send_crypto["term_app_name"], "linvarro");
  EXPECT_EQ(x.send_crypto["time"], "10:30:15");
  EXPECT_EQ(x.send_crypto["date"], "12/21");
  EXPECT_EQ(x.send_crypto["model"], "sankyo");
  EXPECT_EQ(x.send_crypto["terminal_id"], "13100101");
  EXPECT_EQ(x.body["cv_ref_no"], "CV0001");
  EXPECT_EQ(x.body["terminal_id"], "13100101");
  EXPECT_FALSE(x.body.contains("start_cmd"));
  EXPECT_EQ(x.body["start_time"], "0001-01-01T00:00:00Z");
  // The network key arrives only with this reply, so the download must not depend on the pad, and
  // the journal stays empty.
  EXPECT_TRUE(pad_->Calls().empty());

  // The 0810 reply.
  EXPECT_EQ(reply.Respcode->Value, "000");
  EXPECT_EQ(reply.STAN->Value, "000123");
  EXPECT_EQ(reply.Termname->Value, "13100101");
  // Field 42 is fifteen wide: ten characters get five spaces on the left, and reading does not
  // trim them.
  EXPECT_EQ(reply.MerchandID->Value, "     MERCHANT01");
  EXPECT_FALSE(GlCurrent().Txn().HostID.empty());
  EXPECT_EQ(GlCurrent().Txn().HostID.size(), 24u);

  // Field 48 given to LoadWK and LoadNK puts the host's clear keys into slots 12 and 11.
  const iso::ByteString& f48 = reply.F48->Value;
  ASSERT_EQ(f48.size(), 34u);
  ASSERT_FALSE(GlCurrent().PedDevice()->LoadWK(cvnlib::Bytes(f48.begin() + 2, f48.begin() + 18)));
  ASSERT_FALSE(GlCurrent().PedDevice()->LoadNK(cvnlib::Bytes(f48.begin() + 18, f48.end())));
  EXPECT_EQ(pad_->Slot(12), routes_->WorkingKey());
  EXPECT_EQ(pad_->Slot(11), routes_->NetworkKey());

  std::map<std::string, nlohmann::json> out;
  IsoToMsp(reply, out);
  EXPECT_EQ(out["response_code"], "000");
  EXPECT_EQ(out["response_msg"], "Гүйлгээ зөвшөөрөгдсөн.");
  EXPECT_EQ(out["terminal_id"], "13100101");
  EXPECT_EQ(out["trace_no"], "000123");
}

TEST_F(IsoHostTest, SaleGoesThroughThePinPadBothWays) {
  DownloadKeys();
  data::GlCurrentProc().Update([](data::CurrentProc& p) { p.ServiceName = "doSaleTransaction"; });
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.Amount = "150.00";
    t.AmountMinor = 15000;
    t.IsChip = true;
  });
  env_.ClearLog();
  // The key loads are already in the journal, so the calls of the sale are those from this index
  // on.
  const size_t before = pad_->Calls().size();
  OstraISO req = SaleRequest(), reply;
  ASSERT_FALSE(Send("0200", "SALE", req, reply));
  const auto calls = pad_->Calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
      (std::vector<std::string>{"EncryptByPED", "DecryptByPED"}));
  const auto xs = routes_->Exchanges();
  ASSERT_EQ(xs.size(), 2u);
  const sim::IsoExchange& x = xs[1];
  EXPECT_EQ(x.path, "/v1/sale");
  EXPECT_EQ(x.body["start_cmd"], "doSaleTransaction");
  EXPECT_EQ(x.send_crypto["amount"], "150.00");
  // An error here means the host could not read the packet, so the test stops before it follows
  // the request pointer.
  ASSERT_TRUE(x.error.empty()) << x.error;
  EXPECT_EQ(x.mti, "0200");
  EXPECT_EQ(x.request->PAN->Value, kPan);
  // The D is packed as a half byte and comes back as a hex digit in lower case.
  EXPECT_EQ(x.request->Track2->Value, "4000123456789012d25122011234567");
  EXPECT_EQ(x.request->F52->Value, Hex("A1 B2 C3 D4 E5 F6 07 18"));
  // What was posted is enciphered: not the clear packet.
  const std::string posted = x.send_crypto["iso_99"];
  // The number is packed two digits to a byte, so in clear hex its sixteen digits would stand in a
  // row and this search would find them.
  EXPECT_EQ(posted.find("4000123456789012"), std::string::npos);

  std::map<std::string, nlohmann::json> out;
  // Both calls fill one map: the first adds what the reply holds, the second the card data and
  // reference number of the transaction.
  IsoToMsp(reply, out);
  GlCurrentToMsp(out);
  EXPECT_EQ(out["amount"], "150.00");
  EXPECT_EQ(out["entry_mode"], "Chip Pin Verified");
  EXPECT_EQ(out["rrn"], "635412789654");
  EXPECT_EQ(out["auth_code"], "A1B2C3");
  EXPECT_EQ(out["time"], "10:30:15");
  EXPECT_EQ(out["date"], "12/21");
  EXPECT_EQ(out["cv_ref_no"], "CV0001");

  // The logs show no card number, track, key, PIN block or chip data.
  for (const std::string& line : env_.Log()) {
    SCOPED_TRACE(line);
    // Values that can be printed in either hex case are listed in both. Parts of track 2 are
    // listed apart from the card number, so a line that masks only the number still fails.
    for (const std::string& secret :
         {kPan, std::string("25122011234567"), std::string("d2512201"), std::string("D2512201"),
          std::string("A1B2C3D4"), std::string("a1b2c3d4"), std::string("9F2608C0FFEE"),
          std::string("9f2608c0ffee"), app::crypto::HexEncodeUpper(routes_->NetworkKey())}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_TRUE(env_.LogContains("F02 PAN [400012XXXXXX9012]"));
  EXPECT_TRUE(env_.LogContains("F52 PIN BLOCK [********]"));
}

TEST_F(IsoHostTest, KeyDownloadLogsShowNoKeyBytes) {
  env_.ClearLog();
  OstraISO req = KeyRequest(), reply;
  ASSERT_FALSE(Send("0800", "SKEY", req, reply));
  const std::string f48 = app::crypto::HexEncodeUpper(reply.F48->Value);
  const std::string iso99 = app::crypto::HexEncodeUpper(routes_->Exchanges()[0].packet);
  for (const std::string& line : env_.Log()) {
    // The first four hex digits are the two leading bytes; the sixteen after them are the first
    // eight bytes of the wrapped key meant for LoadWK.
    EXPECT_EQ(line.find(f48.substr(4, 16)), std::string::npos) << line;
    EXPECT_EQ(line.find(iso99), std::string::npos) << line;
  }
  EXPECT_TRUE(env_.LogContains("F48 Working Key [" + std::string(34, '*') + "]"));
}

TEST_F(IsoHostTest, ReplyFaults) {
  // An error message is the code, a space and the text, which is why Protocol often stands twice:
  // code Protocol with text "Protocol SIZE" gives "Protocol Protocol SIZE".
  struct Case {
    sim::IsoFault fault;
    std::string code;
    std::string message;  // a start when it ends with "..."
  } cases[] = {
      {sim::IsoFault::Ng, "E701", "E701 ISO host refused"},
      {sim::IsoFault::ShortDB98, "Protocol", "Protocol Crypto Fail Host Error"},
      {sim::IsoFault::SizeBeyond, "Protocol", "Protocol Protocol SIZE"},
      {sim::IsoFault::Trailing, "", ""},
      {sim::IsoFault::Garbage, "Protocol", "Protocol Protocol ISO"},
      {sim::IsoFault::CutVersion, "Protocol", "Protocol Protocol: Version"},
      {sim::IsoFault::CutType, "Protocol", "Protocol Protocol Problem"},
      {sim::IsoFault::CutWord1, "Protocol", "Protocol Protocol DPDU"},
      {sim::IsoFault::CutWord2, "Protocol", "Protocol Protocol problem"},
      {sim::IsoFault::BadIsoData1, "Protocol", "Protocol Decrypt Fail 301:..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    routes_->Script("/v1/download_key", {c.fault});
    OstraISO req = KeyRequest(), reply;
    const cvnlib::Err e = Send("0800", "SKEY", req, reply);
    // An empty code marks a fault the exchange must tolerate; Trailing is the only such row.
    if (c.code.empty()) {
      EXPECT_FALSE(e) << e->Error();
      EXPECT_EQ(reply.Respcode->Value, "000");
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(e->Message.starts_with(c.message.substr(0, c.message.size() - 3))) << e->Message;
    } else {
      EXPECT_EQ(e->Message, c.message);
    }
    EXPECT_TRUE(e->Level.empty());
    EXPECT_FALSE(reply.Respcode);  // the reply is left as it was
  }
}

TEST_F(IsoHostTest, FailuresBeforeThePost) {
  // An operation the host has no path for: nothing is packed, enciphered or posted.
  OstraISO req = SaleRequest(), reply;
  cvnlib::Err e = Send("0200", "PURCHASE", req, reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "Protocol");
  EXPECT_EQ(e->Message, "Protocol Bad operation [PURCHASE]");
  // A message the layout cannot carry.
  req.Track1 = iso::Llnumeric("%B4000123456789012^CARD/HOLDER^2512");
  // ECHO needs no pad, so the pad plays no part here: the error comes from packing, as the letters
  // and signs of track 1 do not fit a numeric field.
  e = Send("0200", "ECHO", req, reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "Protocol Protocol Convert Fail");
  // The pad's failure comes back unchanged.
  pad_->fail["EncryptByPED"] = cvnlib::NewErrByCode("DEVICE", "pad gone");
  // A fresh request, because req still carries the track 1 that cannot be packed.
  OstraISO sale = SaleRequest();
  e = Send("0200", "SALE", sale, reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
  EXPECT_EQ(e->Message, "DEVICE pad gone");
  // An empty PIN pad slot.
  GlCurrent().PedDevice().Replace(nullptr);
  e = Send("0200", "VOID", sale, reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "DEVICE");
  EXPECT_TRUE(routes_->Exchanges().empty());
  EXPECT_EQ(env_.host().Count("/v1/sale") + env_.host().Count("/v1/echo_test") +
                env_.host().Count("/v1/void"),
            0u);
}

TEST_F(IsoHostTest, OtherPathsAndTheirReplies) {
  DownloadKeys();
  struct Case {
    const char* mti;
    const char* op;
    const char* path;
    std::string error;
  } cases[] = {
      {"0200", "VOID", "/v1/void", ""},
      {"0200", "REFUND", "/v1/refund", ""},
      {"0800", "ECHO", "/v1/echo_test", ""},
      // The layout has no 0410 template: the reversal's reply cannot be read.
      {"0400", "REVERSAL", "/v1/reversal", "Protocol Protocol ISO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    OstraISO req = std::string(c.mti) == "0800" ? KeyRequest() : SaleRequest(), reply;
    const cvnlib::Err e = Send(c.mti, c.op, req, reply);
    EXPECT_EQ(e ? e->Message : "", c.error);
    // The exchange is recorded even for the reversal, whose error arises only when its reply is
    // parsed.
    EXPECT_EQ(routes_->Exchanges().back().path, c.path);
    EXPECT_FALSE(routes_->Exchanges().back().body.contains("start_cmd"));
  }
}

}  // namespace
}  // namespace app::hw
