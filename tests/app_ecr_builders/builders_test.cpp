// One table over every request builder: command, version, frame format and the exact element
// sequence ([M] expanded), with the bytes wherever the encoding matters. The connection flag is
// "0" here, so no row carries host settings; the host's part is in host_settings_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/crypto/ciphers.hpp"
#include "app/ecr/builders_maintenance.hpp"
#include "app/ecr/builders_payment.hpp"
#include "fixture.hpp"

namespace app::ecr {
namespace {

using cvnlib::Bytes;
using cvnlib::DataElementList;
using testing::FromHex;
using testing::FromText;

// One expected element: its tag and, where the row says, its exact bytes.
struct El {
  std::string tag;
  // Left empty, the comparison loop checks the tag alone. kM is the one entry built without bytes,
  // and Expand replaces it before anything is compared.
  std::optional<Bytes> raw;
};
El Txt(const char* tag, std::string_view text) { return {tag, FromText(text)}; }
// Packs two digits into a byte, so "000000012345" becomes the six bytes 00 00 00 01 23 45. Txt
// would keep the same text as twelve characters, so picking the wrong helper changes both length
// and content.
El Hex(const char* tag, std::string_view hex) { return {tag, FromHex(hex)}; }

// A marker that stands for [M]: DB81 (with the reference number of the row), DB29, DB2A,
// DB2C, DB2D, DB2E, DB2F, D90F.
const El kM{"[M]", std::nullopt};

// The rows are filled by position, so the order of these fields matters. A row that needs another
// version or frame type must also spell out ref, which is why some rows below name kStartRef
// explicitly.
struct Row {
  const char* name;
  uint8_t command;
  // Gives builders with different parameters one signature: the row's lambda binds the request
  // data, while the loop supplies the result and the output list. The returned error tests false
  // on success.
  std::function<cvnlib::Err(data::BaseStringResponseJSON&, DataElementList&)> build;
  std::vector<El> elements;
  const char* ref = testing::kStartRef;  // DB81 of [M] and CvRefNo afterwards
  // The reboot and master key rows override this with 1.
  uint8_t version = 2;
  cvnlib::ECRProtocolType ptype = cvnlib::ECRProtocolType::Normal;
};

// Builders that return only a message.
template <class F>
std::function<cvnlib::Err(data::BaseStringResponseJSON&, DataElementList&)> Only(F f) {
  // The result argument is ignored because these builders have no error path. The empty Err tests
  // false, so the loop treats such a row as a success.
  return [f](data::BaseStringResponseJSON&, DataElementList& out) {
    out = f();
    return cvnlib::Err{};
  };
}

// Copies the row's elements in order and puts eight elements in place of each kM. For example,
// {amount, kM, bill} has three entries and becomes 1 + 8 + 1 = 10. The reference number goes into
// DB81 alone; the other seven values come from the fixture's set-up and are the same for each row.
std::vector<El> Expand(const std::vector<El>& elements, const char* ref) {
  std::vector<El> out;
  for (const auto& e : elements) {
    // The marker is recognised by its tag text, so "[M]" must not be used as the tag of a real
    // element.
    if (e.tag != kM.tag) {
      out.push_back(e);
      continue;
    }
    out.push_back(Txt("DB81", ref));
    out.push_back(Txt("DB29", "      T1"));  // blank-padded to the row's 8
    out.push_back(Txt("DB2A", "             M1"));
    // The version inside this text is the one the fixture passes to SetGlBuildInfo, so the two
    // have to change together.
    out.push_back(Txt("DB2C", "Corvane linvarro/1.0.4.60 (windows)"));
    // "SALE" here and "POS1" below are arguments of ProcessingStart in the fixture, and "NORMAL"
    // is the InitMode it configures. Changing them there breaks the rows that contain [M].
    out.push_back(Txt("DB2D", "SALE"));
    out.push_back(Txt("DB2E", "NORMAL"));
    out.push_back(Txt("DB2F", "POS1"));
    out.push_back(Txt("D90F", "0"));
  }
  return out;
}

// Lists the tags in message order for the failure texts, so a missing or misplaced element can be
// seen without a debugger.
std::string Dump(const DataElementList& m) {
  std::string s;
  for (const auto& e : m.Elements) s += e.Tag + " ";
  return s;
}

// Adds to the base fixture the inputs that the builders read from three places: the global current
// operation, the request structures sale_ and complete_, and the registry. A test changes these
// before it calls a builder; SetUp fills them again for the next test.
class AllBuilders : public testing::BuilderTest {
 protected:
  void SetUp() override {
    // Has to come first: it resets the current operation, which would wipe the values set below,
    // and it creates registry_, which MakeMasterKeys writes to.
    BuilderTest::SetUp();
    data::GlCurrentProc().Update([](data::CurrentProc& p) {
      // An empty object is still loyalty data: the rows expect D835 "yes" with it. To make the
      // element disappear, EmptyValuesAndConditionalElements sets null both here and in sale_.
      p.LoyaltyData = nlohmann::json::object();
      p.AdditionalData = nlohmann::json{{"k", 1}};
      p.CheckFoodTalon = "yes";
      p.QuondaCardNumber = "9496000011112222";
    });
    // Sent as hundredths, right-aligned in twelve packed digits: 123.45 becomes 12345 and then
    // DB04 = 00 00 00 01 23 45.
    sale_.Amount = "123.45";
    sale_.CvRefNo = "R1";
    sale_.VatpsBillType = "3";
    sale_.LoyaltyData = nlohmann::ordered_json::object();
    sale_.Rrn = "123456789012";
    sale_.QrData = "QR1";
    // Filled up with zeros to six digits and packed, so DB0B holds 00 01 23.
    complete_.TraceNo = "123";
    complete_.CvRefNo = "R2";
    complete_.IsVatps = "1";
    // The row of PrepareSaleCompleteAppDataOld expects this amount as DBE5 000000001050. The row
    // of PrepareSaleCompleteAppData does not, because that builder takes its DBE5 elements from
    // VatpsData.
    complete_.VatpsBillAmount = "10.5";
    complete_.VatpsLottery = "L0";
    complete_.Ddtd = "D0";
    complete_.Foodtalon = "yes";
    // Each bill is an amount and two texts, which become a DBE5, DBE6, DBE7 group in list order.
    // "1.01" gives 000000000101 and "20000" gives 000002000000. These groups follow the DBE6 and
    // DBE7 made from VatpsLottery and Ddtd, so both tags appear three times in that row.
    complete_.VatpsData = {{"1.01", "L1", "D1"}, {"20000", "L2", "D2"}};
    MakeMasterKeys();
  }

  // Registry values that open to the components 00..0F, 10..1F and 20..2F.
  void MakeMasterKeys() {
    // The test key table has to be installed before GlKeys() is read, since the values below are
    // sealed with its components.
    ASSERT_FALSE(crypto::UseKeyMaterial(crypto::TestKeyMaterial()));
    const auto keys = crypto::GlKeys();
    for (int i = 0; i < 3; ++i) {
      std::string hex;
      // Counts through the bytes of component i: for i = 1 the values run from 16 to 31, giving
      // "1011...1F", 32 digits for 16 bytes.
      for (int b = 0; b < 16; ++b) hex += cvnlib::Format("%02X", 16 * i + b);
      // The plain text is kept because the PrepareMKAppData row expects these digits, as packed
      // bytes, in DBA1, DBA2 and DBA3.
      components_[i] = hex;
      // What gets encrypted is the hex text and not the 16 bytes it stands for. Each part has its
      // own key: components 200, 201 and 202 for i = 0, 1 and 2.
      const Bytes sealed = crypto::DLLEncrypt(hex, *keys->Component(200 + i));
      std::string err;
      // The sealed bytes are binary, so they are stored as Base64 text in a string value. The
      // value name and the key number share the index i; mixing them up would leave a value that
      // does not open.
      ASSERT_TRUE(registry_->WriteString("SOFTWARE\\CORVANE_MK", kMasterKeyValues[i],
                                         crypto::Base64Encode(sealed), &err));
    }
  }

  data::OperationSaleReqJSON sale_;
  data::OperationSaleCompleteReqJSON complete_;
  std::string components_[3];
};

// Runs the whole table. The elements are compared by position, so a builder that sends the right
// elements in another order fails as well.
TEST_F(AllBuilders, CommandAndElementSequence) {
  const auto& s = sale_;
  const auto& c = complete_;
  const El amount = Hex("DB04", "000000012345");
  const El bill = Txt("DBE2", "3");
  const El loyalty = Txt("D835", "yes");
  const El food = Txt("D83E", "1");  // twice: food-coupon check and additional data
  const El trace = Hex("DB0B", "000123");
  // The tail shared by the sale and the four pre-authorisation rows. The card-insert, wallet and
  // ProcessTxn rows that carry loyalty expect just D835, without the two D83E.
  const std::vector<El> saleFlags = {loyalty, food, food};
  // Joins element lists, because saleFlags cannot be spliced into a braced list directly.
  auto cat = [](std::initializer_list<std::vector<El>> parts) {
    std::vector<El> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // The position of [M] differs between builders and is part of what is tested: PrepareSaleAppData
  // and PrepareProcessTxnAppData put it before the bill type DBE2, the other sale-like builders
  // after it. A row without its own reference number expects the one the operation was started
  // with.
  const std::vector<Row> rows = {
      // --- payment, card-read, wallet, prepaid and loyalty ---
      {"PrepareSaleAppData", 0x01, [&](auto& r, auto& o) { return PrepareSaleAppData(s, r, o); },
       cat({{amount, kM, bill}, saleFlags}), "R1"},
      {"PrepareInsertCardSaleAppData",
       0x74,
       [&](auto& r, auto& o) { return PrepareInsertCardSaleAppData(s, r, o); },
       {amount, bill, kM},
       "R1"},
      {"PrepareInsertPinGsAppData",
       0x75,
       [&](auto& r, auto& o) { return PrepareInsertPinGsAppData(s, r, o); },
       {amount, bill, kM, loyalty},
       "R1"},
      {"PrepareInsertCardAppData",
       0x64,
       [&](auto& r, auto& o) { return PrepareInsertCardAppData(s, r, o); },
       {amount, Txt("DB81", "R1"), bill, kM, loyalty},
       "R1"},
      {"PrepareInsertPinAppData",
       0x65,
       [&](auto& r, auto& o) { return PrepareInsertPinAppData(s, r, o); },
       {amount, bill, kM, loyalty},
       "R1"},
      {"PrepareProcessTxnAppData",
       0x66,
       [&](auto& r, auto& o) { return PrepareProcessTxnAppData(s, r, o); },
       {amount, kM, bill, loyalty},
       "R1"},
      {"PrepareCancelTxnAppData",
       0x67,
       [&](auto& r, auto& o) { return PrepareCancelTxnAppData("R3", "PRG2", r, o); },
       {Txt("D862", "PRG2"), kM},
       "R3"},
      {"PrepareCashSaleAppData",
       0x03,
       [&](auto& r, auto& o) { return PrepareCashSaleAppData("R4", r, o); },
       {kM},
       "R4"},
      {"PrepareVoidAppData",
       0x06,
       [&](auto& r, auto& o) { return PrepareVoidAppData("123", "R5", r, o); },
       {trace, kM},
       "R5"},
      {"PrepareSettlementAppData",
       0x10,
       [&](auto& r, auto& o) { return PrepareSettlementAppData("R6", "ALL", r, o); },
       {kM, Txt("D82C", "ALL")},
       "R6"},
      {"PrepareSettlementPrintAppData",
       0x11,
       [&](auto& r, auto& o) { return PrepareSettlementPrintAppData(r, o); },
       {kM}},
      {"PrepareSaleCompleteAppDataOld",
       0x60,
       [&](auto& r, auto& o) { return PrepareSaleCompleteAppDataOld(c, r, o); },
       {trace, kM, Txt("DBE1", "1"), Hex("DBE5", "000000001050"), Txt("DBE6", "L0"),
        Txt("DBE7", "D0"), Txt("D83F", "yes")},
       "R2"},
      {"PrepareSaleCompleteAppData",
       0x60,
       [&](auto& r, auto& o) { return PrepareSaleCompleteAppData(c, r, o); },
       {trace, kM, Txt("DBE1", "1"), Txt("DBE6", "L0"), Txt("DBE7", "D0"), Txt("D83F", "yes"),
        Hex("DBE5", "000000000101"), Txt("DBE6", "L1"), Txt("DBE7", "D1"),
        Hex("DBE5", "000002000000"), Txt("DBE6", "L2"), Txt("DBE7", "D2")},
       "R2"},
      {"PrepareLastTxnAppData",
       0x20,
       [&](auto& r, auto& o) { return PrepareLastTxnAppData(r, o); },
       {kM}},
      {"PrepareCitizenIdentityAppData",
       0x87,
       [&](auto& r, auto& o) { return PrepareCitizenIdentityAppData(r, o); },
       {kM}},
      {"PrepareReadNFCCardAppData",
       0x86,
       [&](auto& r, auto& o) { return PrepareReadNFCCardAppData("MIFARE", r, o); },
       {Txt("D876", "MIFARE"), kM}},
      // Its own DB81, then [M]'s DB81 with the operation's reference number.
      {"PrepareReadBonusCardAppData",
       0x85,
       [&](auto& r, auto& o) { return PrepareReadBonusCardAppData("R9", "B1", r, o); },
       {Txt("DB81", "R9"), Txt("D878", "B1"), kM}},
      {"PrepareTrevoMpmSaleQrAppData",
       0x51,
       [&](auto& r, auto& o) { return PrepareTrevoMpmSaleQrAppData(s, r, o); },
       {amount, bill, kM, loyalty},
       "R1"},
      {"PrepareTrevoMpmSaleAppData",
       0x52,
       [&](auto& r, auto& o) { return PrepareTrevoMpmSaleAppData(s, r, o); },
       {amount, bill, kM, loyalty, Txt("DD02", "QR1")},
       "R1"},
      {"PrepareTrevoMpmVoidQrAppData",
       0x53,
       [&](auto& r, auto& o) { return PrepareTrevoMpmVoidQrAppData("123", "R7", r, o); },
       {trace, kM},
       "R7"},
      {"PrepareTrevoMpmVoidAppData",
       0x54,
       [&](auto& r, auto& o) { return PrepareTrevoMpmVoidAppData("123", "R7", "QR2", r, o); },
       {trace, kM, Txt("DD02", "QR2")},
       "R7"},
      {"TxnTrevoInquiryByteData",
       0x55,
       [&](auto& r, auto& o) { return TxnTrevoInquiryByteData("QR3", "R8", "PRID1", r, o); },
       {Txt("DD02", "QR3"), Txt("DD06", "PRID1"), kM},
       "R8"},
      {"PrepareQuondaBalanceAppData",
       0x76,
       [&](auto& r, auto& o) { return PrepareQuondaBalanceAppData("R10", r, o); },
       {kM},
       "R10"},
      {"PrepareQuondaChargeAppData",
       0x77,
       [&](auto& r, auto& o) { return PrepareQuondaChargeAppData("R11", "5", r, o); },
       {Hex("DB04", "000000000500"), kM, Txt("DB05", "9496000011112222")},
       "R11"},
      {"PrepareQuondaCancelAppData",
       0x78,
       [&](auto& r, auto& o) { return PrepareQuondaCancelAppData("R12", "5", r, o); },
       {Hex("DB04", "000000000500"), kM},
       "R12"},
      {"PrepareTrevoCpmSaleAppData",
       0x56,
       [&](auto& r, auto& o) {
         // The amount "7" means whole units, so DB04 is 000000000700. The token travels in DD02,
         // the same tag that carries the QR text in the MPM requests.
         return PrepareTrevoCpmSaleAppData("7", "R13", "TOK", "INAPP", r, o);
       },
       {Hex("DB04", "000000000700"), Txt("DD02", "TOK"), kM, Txt("D912", "INAPP")},
       "R13"},
      {"PrepareVykPingData", 0x57, Only(PrepareVykPingData), {kM}},
      {"PrepareVykParamsData", 0x58, Only(PrepareVykParamsData), {kM}},
      {"PrepareVykSendData", 0x59, Only(PrepareVykSendData), {kM}},
      {"PrepareVykInitData", 0x84, Only(PrepareVykInitData), {kM}},
      {"PrepareVykGetInfoData", 0x90, Only(PrepareVykGetInfoData), {kM}},
      {"PrepareVykPrintParamsData", 0x86, Only(PrepareVykPrintParamsData), {kM}},
      {"PreparePreAuthAppData", 0x30,
       [&](auto& r, auto& o) { return PreparePreAuthAppData(s, r, o); },
       cat({{amount, bill, kM}, saleFlags}), "R1"},
      {"PreparePreAuthCompAppData", 0x31,
       [&](auto& r, auto& o) { return PreparePreAuthCompAppData(s, r, o); },
       cat({{amount, bill, kM, Txt("DB25", "123456789012")}, saleFlags}), "R1"},
      {"PreAuthDirectCompAppData", 0x33,
       [&](auto& r, auto& o) { return PreAuthDirectCompAppData(s, r, o); },
       cat({{amount, bill, kM, Txt("DB25", "123456789012")}, saleFlags}), "R1"},
      {"PreparePreAuthCancelAppData", 0x32,
       [&](auto& r, auto& o) { return PreparePreAuthCancelAppData(s, r, o); },
       cat({{amount, bill, kM}, saleFlags}), "R1"},
      {"PrepareCustomerCardReadAppData",
       0x79,
       [&](auto& r, auto& o) {
         // The four texts differ from each other, so exchanging two arguments in the builder would
         // show up as wrong bytes.
         return PrepareCustomerCardReadAppData("R14", "KA", "KB", "4", "ATR", r, o);
       },
       {kM, Txt("D85A", "KA"), Txt("D86A", "KB"), Txt("D87A", "4"), Txt("D88A", "ATR")},
       "R14"},

      // --- maintenance ---
      {"PreparePingAppData",
       0x70,
       Only(PreparePingAppData),
       {Txt("DB81", testing::kStartRef), Txt("DBA4", "PING")}},
      // Raw: the ids unpadded.
      {"PreparePosTokenSyncData",
       0x12,
       Only(PreparePosTokenSyncData),
       {Txt("DB81", testing::kStartRef), Txt("DB29", "T1"), Txt("DB2A", "M1")}},
      {"PrepareInitAppData",
       0x89,
       Only([] { return PrepareInitAppData("T123", "M123", "Shop", "53686f70", "NORMAL"); }),
       {Txt("DB29", "T123"), Txt("DB2A", "M123"), Txt("D880", "Shop"), Hex("DB2B", "53686F70"),
        Txt("D90D", "DEV"), Txt("D90F", "1")}},
      {"PrepareInitOtherAppData",
       0x84,
       Only([] { return PrepareInitOtherAppData("PRG2", "T9", "M9", "Shop", "53686f70"); }),
       {Txt("D862", "PRG2"), Txt("DB29", "T9"), Txt("DB2A", "M9"), Txt("DB2B", "53686f70"),
        Txt("D880", "Shop")}},
      {"PrepareEchoAppData",
       0x80,
       [&](auto& r, auto& o) { return PrepareEchoAppData(r, "ECHO", o); },
       {kM}},
      {"PrepareEchoOtherAppData",
       0x80,
       [&](auto& r, auto& o) { return PrepareEchoOtherAppData(r, o); },
       {kM}},
      {"PrepareWorkingKeyAppData",
       0x81,
       [&](auto& r, auto& o) { return PrepareWorkingKeyAppData(r, o); },
       {kM}},
      {"PrepareWorkingKeyOtherAppData",
       0x81,
       [&](auto& r, auto& o) { return PrepareWorkingKeyOtherAppData(r, o); },
       {kM}},
      {"PrepareUpdateModeAppData",
       0x71,
       Only([] { return PrepareUpdateModeAppData("1.2"); }),
       {Txt("DB27", "000"), Txt("D701", "1.2"), Txt("D90F", "0")}},
      {"PrepareUpdateAppData",
       0x72,
       Only([] {
         // The zero byte in the middle checks that the block is copied by its length and not cut
         // off like a C string.
         const Bytes part = {0xDE, 0xAD, 0x00, 0xBE};
         // Sizes and counters are packed as plain decimal digits without the factor of 100 used
         // for amounts: 2048 becomes 000000002048, whereas an amount of "2048" would become
         // 000000204800.
         return PrepareUpdateAppData("CVNAPP.BIN", "app", 2048, 10240, 2, 5, part);
       }),
       {Txt("D702", "CVNAPP.BIN"), Txt("D703", "app"), Hex("D704", "000000002048"),
        Hex("D705", "000000010240"), Hex("D706", "000000000002"), Hex("D707", "000000000005"),
        Hex("D708", "DEAD00BE")},
       testing::kStartRef,
       2,
       cvnlib::ECRProtocolType::Big},
      {"PrepareUpdateFinishAppData",
       0x73,
       Only([] { return PrepareUpdateFinishAppData("1.3"); }),
       {Txt("D701", "1.3")}},
      {"PrepareRebootAppData",
       0x82,
       Only(PrepareRebootAppData),
       {Txt("D701", "360")},
       testing::kStartRef,
       1},
      {"PrepareMKAppData",
       0x88,
       [&](auto&, auto& o) { return PrepareMKAppData(o); },
       {Hex("DBA1", components_[0]), Hex("DBA2", components_[1]), Hex("DBA3", components_[2])},
       testing::kStartRef,
       1},
  };
  // 37 rows stand above the maintenance heading and 13 below it. Adding or removing a row means
  // changing the matching number, which keeps a row from being lost unnoticed.
  EXPECT_EQ(rows.size(), 37u + 13u);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Builders that take a reference number store it in the current operation. Without this reset
    // "R6" from the settlement row would still be there for the settlement print row, which
    // expects START-REF.
    data::GlCurrentProc().Update([](data::CurrentProc& p) { p.CvRefNo = testing::kStartRef; });
    data::BaseStringResponseJSON result;
    // A marker value: if a builder wrote to the result, the check at the end of the loop would no
    // longer find it.
    result.StatusCode = "untouched";
    DataElementList m;
    const auto err = row.build(result, m);
    // A fatal failure leaves the test, so the rows after a failing builder are not run. The
    // message is evaluated just on failure, which is why err may be dereferenced in it.
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(m.EcrCommand, row.command);
    EXPECT_EQ(m.EcrClass, 0x01);
    EXPECT_EQ(m.EcrVersion, row.version);
    EXPECT_EQ(m.PType, row.ptype);
    const auto expected = Expand(row.elements, row.ref);
    // Must be fatal: the loop below indexes both lists with the same i and would run past the
    // shorter one.
    ASSERT_EQ(m.Elements.size(), expected.size()) << Dump(m);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(m.Elements[i].Tag, expected[i].tag) << i << ": " << Dump(m);
      // Length is a field of its own beside Raw, so the two could drift apart. The cast matches
      // its signed 32-bit type.
      EXPECT_EQ(m.Elements[i].Length, static_cast<int32_t>(m.Elements[i].Raw.size()));
      if (expected[i].raw) {
        EXPECT_EQ(m.Elements[i].Raw, *expected[i].raw) << expected[i].tag;
      }
    }
    // Checks the side effect on the current operation. PrepareReadBonusCardAppData is the odd
    // case: it sends "R9" in its own DB81 but leaves CvRefNo at START-REF.
    EXPECT_EQ(data::GlCurrentProc().Snapshot().CvRefNo, row.ref);
    // With the connection flag "0" no builder asks the host or touches the result.
    EXPECT_EQ(result.StatusCode, "untouched");
  }
}

TEST_F(AllBuilders, EmptyValuesAndConditionalElements) {
  DataElementList m;
  data::BaseStringResponseJSON result;

  // No loyalty, food-coupon or additional data: the sale has no flags; an empty bill type is
  // one blank.
  data::GlCurrentProc().Update([](data::CurrentProc& p) {
    // Both sources must be null here: the loyalty data of the operation and, further down, that of
    // the sale.
    p.LoyaltyData = nullptr;
    p.AdditionalData = nullptr;
    // The comparison is case-sensitive: "yes" in SetUp produces a D83E, "YES" does not.
    p.CheckFoodTalon = "YES";
    p.QuondaCardNumber.clear();
  });
  sale_.VatpsBillType.clear();
  sale_.LoyaltyData = nullptr;
  ASSERT_FALSE(PrepareSaleAppData(sale_, result, m));
  ASSERT_NE(m.Find("DBE2"), nullptr);
  // The element stays in the message with one blank as its value; it is neither dropped nor sent
  // with length 0.
  EXPECT_EQ(m.Find("DBE2")->Raw, FromText(" "));
  EXPECT_EQ(m.Find("D835"), nullptr);
  EXPECT_EQ(m.Find("D83E"), nullptr);
  ASSERT_FALSE(PrepareInsertPinAppData(sale_, result, m));
  EXPECT_EQ(m.Find("D835"), nullptr);

  // Empty QR data adds no DD02; 600 bytes give 250, 250 and 100.
  sale_.QrData.clear();
  ASSERT_FALSE(PrepareTrevoMpmSaleAppData(sale_, result, m));
  EXPECT_EQ(m.Find("DD02"), nullptr);
  sale_.QrData = std::string(600, 'q');
  ASSERT_FALSE(PrepareTrevoMpmSaleAppData(sale_, result, m));
  // Collects the lengths in message order, so the check also covers that the full pieces come
  // first and the remainder last.
  std::vector<int32_t> sizes;
  for (const auto& e : m.Elements)
    if (e.Tag == "DD02") sizes.push_back(e.Length);
  EXPECT_EQ(sizes, (std::vector<int32_t>{250, 250, 100}));

  // "inapp" differs only in case: no D912.
  ASSERT_FALSE(PrepareTrevoCpmSaleAppData("1", "R", "TOK", "inapp", result, m));
  EXPECT_EQ(m.Find("D912"), nullptr);

  // No card read before the charge: no DB05.
  ASSERT_FALSE(PrepareQuondaChargeAppData("R", "1", result, m));
  EXPECT_EQ(m.Find("DB05"), nullptr);

  // No VAT bills: no DBE5 at all; a food coupon other than exactly "yes": no D83F.
  complete_.VatpsData.clear();
  complete_.Foodtalon = "Yes";
  ASSERT_FALSE(PrepareSaleCompleteAppData(complete_, result, m));
  EXPECT_EQ(m.Find("DBE5"), nullptr);
  EXPECT_EQ(m.Find("D83F"), nullptr);

  // No sub-terminal program: the cancel has no D862.
  ASSERT_FALSE(PrepareCancelTxnAppData("R", "", result, m));
  EXPECT_EQ(m.Find("D862"), nullptr);

  // The ping without a reference number: DB81 of length 0.
  data::GlCurrentProc().Update([](data::CurrentProc& p) { p.CvRefNo.clear(); });
  // The ping has no parameters and reads the reference number from the current operation, so that
  // has to be cleared before the call.
  m = PreparePingAppData();
  ASSERT_EQ(m.Elements.size(), 2u);
  EXPECT_EQ(m.Elements[0].Tag, "DB81");
  EXPECT_EQ(m.Elements[0].Length, 0);
}

// The two registration builders treat the same DB2B input differently. PrepareInitAppData decodes
// the hex digits, so 80 digits become 40 bytes. PrepareInitOtherAppData sends the digits
// themselves as text, cut to the first 50 characters.
TEST_F(AllBuilders, RegistrationMerchantNames) {
  const std::string hex80(80, 'A');  // 40 bytes of 0xAA
  auto init = PrepareInitAppData("T1", "M1", "Shop", hex80, "NORMAL");
  ASSERT_NE(init.Find("DB2B"), nullptr);
  EXPECT_EQ(init.Find("DB2B")->Raw, Bytes(40, 0xAA));
  auto other = PrepareInitOtherAppData("PRG", "T1", "M1", "Shop", hex80);
  ASSERT_NE(other.Find("DB2B"), nullptr);
  EXPECT_EQ(other.Find("DB2B")->Raw, FromText(hex80.substr(0, 50)));
}

// DB04 carries hundredths in twelve digits. "12.345" gives 1234, so the third decimal is lost.
// "12345678901.23" gives the 13 digits 1234567890123, of which the leading 1 falls away. Text that
// is not a plain unsigned number becomes zeros.
TEST_F(AllBuilders, AmountEncodings) {
  struct Case {
    const char* amount;
    const char* db04;
  } cases[] = {
      {"12.345", "000000001234"},
      {"100", "000000010000"},
      {"12345678901.23", "234567890123"},  // more than 12 digits: the lowest 12 stay
      {"NaN", "000000000000"},
      {"1e5", "000000000000"},
      {" 1", "000000000000"},
      {"-1", "000000000000"},
      {"1,5", "000000000000"},
  };
  for (const auto& c : cases) {
    sale_.Amount = c.amount;
    DataElementList m;
    data::BaseStringResponseJSON result;
    // The builder reports no error even for text such as "NaN" or "1,5"; the zeros in DB04 are the
    // sole sign of it.
    ASSERT_FALSE(PrepareSaleAppData(sale_, result, m));
    ASSERT_NE(m.Find("DB04"), nullptr);
    EXPECT_EQ(m.Find("DB04")->Raw, FromHex(c.db04)) << c.amount;
  }
}

}  // namespace
}  // namespace app::ecr

namespace app::ecr {
namespace {

// The dump of a request never shows the card's sector keys.
TEST_F(AllBuilders, DumpMasksCardKeys) {
  cvnlib::DataElementList m;
  data::BaseStringResponseJSON result;
  ASSERT_FALSE(
      PrepareCustomerCardReadAppData("R", "A0A1A2A3A4A5", "B0B1B2B3B4B5", "4", "ATR", result, m));
  // The keys are sent as text, so the frame line would show them as character codes: "A0A1" would
  // read 41304131. That is why the digits are searched for in both forms.
  const std::string dump = m.ShowTagsText("CARD");
  // Makes the checks below meaningful: the element is listed, so a key that is not found was
  // masked and not merely absent from the dump.
  EXPECT_NE(dump.find("D85A"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("A0A1A2A3A4A5"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("B0B1B2B3B4B5"), std::string::npos) << dump;
  // ... nor in hex in the frame line.
  EXPECT_EQ(dump.find(cvnlib::Format("%X", std::string("A0A1A2A3A4A5"))), std::string::npos);
}

}  // namespace
}  // namespace app::ecr
