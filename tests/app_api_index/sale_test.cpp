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
