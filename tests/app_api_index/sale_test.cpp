// The main road: a sale over HTTP through the terminal and the host, approved and declined.
#include <sys/stat.h>

#include "fixture.hpp"

namespace indextest {
namespace {

TEST_F(IndexTest, ApprovedSaleReachesTerminalAndHostAndAnswersMaskedCard) {
  auto r =
      Run(sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", {{"DD10", kPan}})),
          "doSaleTransaction", Sale(), {{"msp_program_name", "POS-A"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json["response"].contains("response_code")) << r.body << LogText();
  EXPECT_EQ(r.json["status"], true) << r.body;
  const auto& resp = r.json["response"];
  EXPECT_EQ(resp["response_code"], "000") << r.body;
  EXPECT_EQ(resp["pan"], kMaskedPan);
  EXPECT_EQ(resp["merchant_id"], "M0001");
  EXPECT_FALSE(resp.contains("dosale_timesince"));
  EXPECT_EQ(SentValue(0x01, "DB2F"), "POS-A");

  EXPECT_GE(host().Count("/v1/access_token"), 1u);
  EXPECT_GE(host().Count("/v1/health_check"), 1u);
  ASSERT_EQ(host().Count("/v1/sale"), 1u);
  EXPECT_EQ(host().Last("/v1/sale")->Header("Program-Name").rfind("POS-A", 0), 0u);
  ASSERT_EQ(host().Count("/v1/register"), 1u);
  const auto reg = host().Last("/v1/register");
  EXPECT_TRUE(reg->opened.contains("dosale_timesince")) << reg->opened.dump();
  EXPECT_FALSE(app::data::IsOperationLocked());
  for (const auto& line : env_.Log()) EXPECT_EQ(line.find(kPan), std::string::npos) << line;
}

// Card numbers and card data in the terminal's reply (fuel, gift and transport cards) reach the
// till, but no log line shows them: not the reply line, not the frame dumps.
TEST_F(IndexTest, CardNumbersAndCardDataOfAReplyNeverReachTheLog) {
  constexpr const char* kCardNo = "9496123456789012";
  constexpr const char* kGiftCard = "6270009988776655";
  constexpr const char* kCardData = "CARD-DATA-0123456789";
  auto r =
      Run(sim::ops::WithHostRequest(
              0x01, "SALE",
              sim::ops::ReplyElements(
                  "000",
                  {{"DD10", kPan}, {"CC1E", kCardNo}, {"CE02", kGiftCard}, {"E101", kCardData}})),
          "doSaleTransaction", Sale());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["response"]["response_code"], "000") << r.body;
  const std::string log = LogText();
  EXPECT_NE(log.find("949612XXXXXX9012"), std::string::npos) << log;
  for (const auto& line : env_.Log()) {
    for (const char* secret : {kPan, kCardNo, kGiftCard, kCardData})
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
}

// The value bytes of a BLOCK holding one element `levels` blocks down ("agents" blocks
// around it), as the terminal sends it.
std::string NestedBlock(int levels, const std::string& tag, const cvnlib::Bytes& value) {
  cvnlib::DataElementList inner;
  inner.AddBytesElement(tag, value);
  cvnlib::Bytes v = inner.GetTagValues();
  for (int i = 1; i < levels; ++i) {
    cvnlib::Bytes next = {0xD8, 0x61, static_cast<uint8_t>(v.size())};
    next.insert(next.end(), v.begin(), v.end());
    v = std::move(next);
  }
  return std::string(v.begin(), v.end());
}

cvnlib::Bytes Bytes(std::string_view s) { return cvnlib::Bytes(s.begin(), s.end()); }

// Card numbers and card data inside the reply's BLOCK elements, one, three and sixty levels
// down, and the caller's card number in "cancelOperation": no log line shows them, and the
// till's reply shows the card numbers of blocks masked as its own card number is. The card
// ids of the top level are masked in the logs and answered as they are.
TEST_F(IndexTest, CardNumbersInsideBlocksAndOfCancelOperationNeverReachTheLog) {
  constexpr const char* kFuelCard = "6271230000001234";
  constexpr const char* kCardData = "CARDDATA4111111111111111D2512";
  constexpr const char* kCancelCard = "4000123456789012";
  constexpr const char* kUniCard = "UNI-CARD-778899";
  constexpr const char* kSerial = "SERIAL-5566";
  const cvnlib::Bytes bcdPan = {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  auto r =
      Run(sim::ops::WithHostRequest(
              0x01, "SALE",
              sim::ops::ReplyElements("000", {{"CB39", NestedBlock(1, "CC1E", Bytes(kFuelCard))},
                                              {"CB08", NestedBlock(3, "DB02", bcdPan)},
                                              {"CB20", NestedBlock(3, "E101", Bytes(kCardData))},
                                              {"CB90", NestedBlock(60, "DB02", bcdPan)},
                                              {"CBA0", NestedBlock(60, "CC1E", Bytes(kFuelCard))},
                                              {"CB3A", kUniCard},
                                              {"C202", kSerial}})),
          "doSaleTransaction", Sale());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& resp = r.json["response"];
  EXPECT_EQ(resp["response_code"], "000") << r.body;
  EXPECT_EQ(resp["card"], R"({"card_no":"627123XXXXXX1234"})") << r.body;
  EXPECT_NE(resp["cards"].get<std::string>().find("411111XXXXXX1111"), std::string::npos) << r.body;
  EXPECT_EQ(resp["uni_cardid"], kUniCard);
  EXPECT_EQ(resp["card_serial_no"], kSerial);

  auto cancel = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}, {"card_no", kCancelCard}});
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(env_.LogContains("*** cancelOperation : ")) << LogText();
  EXPECT_TRUE(env_.LogContains("400012XXXXXX9012")) << LogText();

  const std::vector<std::string> clear = {kFuelCard, "4111111111111111", kCardData};
  for (const auto& secret : clear)
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
  for (const auto& line : env_.Log()) {
    for (const std::string secret :
         {kFuelCard, "4111111111111111", kCardData, kCancelCard, kUniCard, kSerial})
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
}

// The configuration file's identity: every save writes a new file and renames it into place.
ino_t ConfigFileId() {
  struct stat st {};
  if (stat(app::data::GlConfigFileName().c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST_F(IndexTest, SaleSavesTheConfigurationOnlyWhenAStoredValueChanges) {
  const auto sale = [&] {
    auto r = Run(
        sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", {{"DD10", kPan}})),
        "doSaleTransaction", Sale());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["response"]["response_code"], "000") << r.body;
  };
  host().SetHealthInfo(
      {{"one_time_max_limit", "1000000"}, {"merchant_name_latin", "Test merchant"}});
  // The first sale stores the fresh token.
  sale();
  const ino_t first = ConfigFileId();
  ASSERT_NE(first, 0u);
  // The health check hands the same values again: nothing is written.
  sale();
  EXPECT_EQ(ConfigFileId(), first);
  // A new merchant name is a change: it is saved, and kept.
  host().SetHealthInfo(
      {{"one_time_max_limit", "1000000"}, {"merchant_name_latin", "Other merchant"}});
  sale();
  EXPECT_NE(ConfigFileId(), first);
  EXPECT_EQ(app::data::ReadConfig().AppSettings.MerchantName, "Other merchant");
}

}  // namespace
}  // namespace indextest
