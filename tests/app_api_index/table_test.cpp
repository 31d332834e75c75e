// The service table's names, the in-app wallet token and the log form of requests, without
// a server.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/api/index_view.hpp"
#include "app/api/service_table.hpp"
#include "app/crypto/ciphers.hpp"

namespace {

// Calls the service lookup, the in-app token builder and the log masking directly, with fixed
// input and exact expected text. The time and the monotonic reading are passed to the token
// builder as arguments, so its output can be predicted. The lookup tests guard the names that
// tills send, and the masking test guards what may appear in a request's log line.
TEST(ServiceTable, HoldsTheFortyOneServicesButTheKioskCancel) {
  const auto names = app::api::ServiceNames();
  // The 41 services and cancelOperation make 42. Adding or removing a service means changing this
  // number.
  EXPECT_EQ(names.size(), 42u);
  for (const char* n : {"getInfo", "vykParams", "preauthcompdirect", "insertPinGs", "insertCardGs",
                        "doSaleTransaction", "inappSale", "trevoMpmSaleQr", "trevoMpmVoidQr",
                        "customerCardRead", "getSettlementDetail", "getCitizenIdentityCard",
                        "doCashSaleComplete", "confirmSaleCompleted", "alipayVoid"}) {
    EXPECT_NE(app::api::FindService(n), nullptr) << n;
  }
  EXPECT_NE(app::api::FindService("cancelOperation"), nullptr);
  // Lookup is by exact case, which is why a request for "dosaletransaction" is answered as an
  // unknown service.
  EXPECT_EQ(app::api::FindService("canceloperation"), nullptr);
  EXPECT_EQ(app::api::FindService("DoSaleTransaction"), nullptr);
}

TEST(ServiceTable, InappTokenHoldsTheSixValuesInOrder) {
  app::data::InappSaleReqJSON req;
  req.AppUserID = "U1";
  req.OrderID = "O2";
  req.PaymentToken = "T3";
  req.ExpireDate = "2027-01-01";
  // 1798000000 leaves 40 when divided by 60, and 123450000 ns is 0.12345 s. That gives the
  // ":40.12345 " expected below, whatever whole-hour zone the machine is in.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1798000000)) +
                   std::chrono::nanoseconds(123450000);
  const std::string b64 =
      app::api::InappPaymentToken(req, now, std::chrono::nanoseconds(2'000'000'007));
  cvnlib::Bytes raw;
  ASSERT_TRUE(app::crypto::Base64Decode(b64, raw, nullptr));
  const std::string text(raw.begin(), raw.end());
  // The prefix fixes the order of the first five values after the version mark; the sixth, the
  // time, follows it.
  ASSERT_EQ(text.rfind("v1|U1|O2|T3|2027-01-01|3600|", 0), 0u) << text;
  EXPECT_EQ(text.back(), '|');
  // Six bars belong to the prefix and one closes the token, so the time text itself must not
  // contain any.
  EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 7);
  // The time's fraction without trailing zeros, then zone and monotonic reading.
  EXPECT_NE(text.find(":40.12345 "), std::string::npos) << text;
  // 2'000'000'007 ns is 2.000000007 s: the zeros inside the fraction must be kept, or the 7 would
  // move to another place.
  EXPECT_NE(text.find(" m=+2.000000007|"), std::string::npos) << text;
}

TEST(LogForm, CardNumbersAndSecretsAreMaskedAtAnyDepth) {
  // Sensitive keys appear at the top of the parameters, in a nested object and in an object inside
  // an array, some in capitals too. Each card number is different, so a failure shows which key
  // slipped through.
  const nlohmann::ordered_json req = {
      {"service_name", "x"},
      {"service_params",
       {{"pan", "4111223344556677"},
        {"payment_token", "SECRET-TOKEN"},
        {"key_a", "A0A1A2A3A4A5"},
        {"payment_method_id", "281234567890"},
        {"PAN", "5111223344556677"},
        {"Payment_Token", "OTHER-TOKEN"},
        {"nested", {{"pin_block", "1234ABCD"}, {"quonda_cardnumber", "9496001122334455"}}},
        {"cards",
         {{{"card_no", "6270001122334401"},
           {"CARD_NO", "6270001122334402"},
           {"giftcard_card_no", "6270001122334403"},
           {"card_nfc_no", "6270001122334404"},
           {"masked_pan", "6270001122334405"},
           {"card_data", "TRACK-DATA-0001"},
           {"bonus_card_data", "BONUS-DATA-0002"},
           {"sectordata", "SECTOR-DATA-0003"}}}},
        {"amount", "10.00"}}}};
  const std::string text = app::api::LogJSONText(req);
  for (const char* secret :
       {"4111223344556677", "5111223344556677", "OTHER-TOKEN", "SECRET-TOKEN", "A0A1A2A3A4A5",
        "281234567890", "1234ABCD", "9496001122334455", "6270001122334401", "6270001122334402",
        "6270001122334403", "6270001122334404", "6270001122334405", "TRACK-DATA-0001",
        "BONUS-DATA-0002", "SECTOR-DATA-0003"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // A card number keeps its first six and last four digits: 4111223344556677 becomes
  // 411122XXXXXX6677.
  EXPECT_NE(text.find("411122XXXXXX6677"), std::string::npos) << text;
  EXPECT_NE(text.find("\"card_no\":\"627000XXXXXX4401\""), std::string::npos) << text;
  // Card data keeps nothing but its length: the 15 characters of TRACK-DATA-0001 become 15 stars.
  EXPECT_NE(text.find("\"card_data\":\"***************\""), std::string::npos) << text;
  // Ordinary fields must stay readable, so masking everything would fail here.
  EXPECT_NE(text.find("\"amount\":\"10.00\""), std::string::npos) << text;
}

}  // namespace
