/*
 * Checks what the kiosk makes of a host reply and of card data. IsoToMsp and GlCurrentToMsp fill a
 * map of JSON values from the reply and from the transaction in the kiosk context, so the tests
 * set that context with UpdateTxn first. ValidateCard and IsChipCardSvcCode read the same context,
 * and expiry is judged against the fake clock. The KioskCards tests cover functions that take
 * their input as arguments and need no fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/devices/kiosk_context.hpp"
#include "app/iso_host/iso_host.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "platform/clock.hpp"
#include "support/log_capture.hpp"

namespace app::hw {
namespace {

using std::chrono::hours;

// The kiosk context emptied, the zone pinned to UTC+8 and the clock at 2026-12-21 10:30 local.
class KioskReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "<+08>-8", 1);
    tzset();
    ResetKioskStateForTest();
    // 02:30 UTC is 10:30 in the pinned zone. SetClock hands back the clock it replaces, which
    // TearDown puts back.
    clock_ = std::make_shared<platform::FakeClock>(
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + hours(2) +
        std::chrono::minutes(30));
    old_clock_ = platform::SetClock(clock_);
  }
  void TearDown() override {
    platform::SetClock(old_clock_);
    ResetKioskStateForTest();
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Card(const std::string& pan, const std::string& expiry) {
    GlCurrent().UpdateTxn([&](KioskTransaction& t) {
      t.PAN = pan;
      t.ExpiryDate = expiry;
    });
  }

  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::Clock> old_clock_;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(KioskReplyTest, ReplyMap) {
  // The last two digits are the minor part: 000000015000 gives 150.00 and 000000000005 gives 0.05.
  // A letter in the amount gives 0.00, while an empty amount leaves out both amount and
  // entry_mode, marked here by nullptr. An approval code adds Pin Verified to the mode. Code 020
  // shares the text of 000, and 999 has no text of its own, so the code is appended to a general
  // one.
  struct Case {
    const char* amount;
    const char* approval;
    bool chip;
    const char* code;
    const char* want_amount;
    const char* want_mode;
    std::string want_msg;
  } cases[] = {
      {"000000015000", "A1B2C3", true, "000", "150.00", "Chip Pin Verified",
       "Гүйлгээ зөвшөөрөгдсөн."},
      {"000000000005", "A1B2C3", false, "020", "0.05", "Swipe Pin Verified",
       "Гүйлгээ зөвшөөрөгдсөн."},
      {"999999999999", "", true, "38B", "9999999999.99", "Chip Insert", "Гүйлгээ олдсонгүй"},
      {"00000000010a", "", false, "999", "0.00", "Swipe", "Алдаа !!! : 999"},
      {"", "", false, "W01", nullptr, nullptr, "Pos ID буруу байна"},
  };
  SetGlKioskSettings({{"bank_mb_code", "MB01"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    GlCurrent().UpdateTxn([&](KioskTransaction& t) {
      t.IsChip = c.chip;
      t.MerchantName = "Kiosk shop";
    });
    // Built anew for each row so that no field carries over. RRN and STAN stay unset, hence no rrn
    // or trace_no below.
    OstraISO r;
    r.Amount = iso::Numeric(c.amount);
    r.Approval = iso::Alphanumeric(c.approval);
    r.Respcode = iso::Alphanumeric(c.code);
    r.F12 = iso::Numeric("103015");
    r.F13 = iso::Numeric("1221");
    r.Termname = iso::Alphanumeric("13100101");
    std::map<std::string, nlohmann::json> out;
    IsoToMsp(r, out);
    if (c.want_amount) {
      EXPECT_EQ(out["amount"], c.want_amount);
      EXPECT_EQ(out["entry_mode"], c.want_mode);
    } else {
      EXPECT_FALSE(out.contains("amount"));
      EXPECT_FALSE(out.contains("entry_mode"));
    }
    EXPECT_EQ(out["response_code"], c.code);
    EXPECT_EQ(out["response_msg"], c.want_msg);
    EXPECT_EQ(out["time"], "10:30:15");
    EXPECT_EQ(out["date"], "12/21");
    EXPECT_EQ(out["terminal_id"], "13100101");
    EXPECT_EQ(out.contains("auth_code"), std::string(c.approval).size() > 0);
    EXPECT_FALSE(out.contains("rrn"));
    EXPECT_FALSE(out.contains("trace_no"));
    EXPECT_EQ(out["merchant_name"], "Kiosk shop");
    EXPECT_EQ(out["bank_mb_code"], "MB01");
    EXPECT_EQ(out["is_vatps"], "0");
    EXPECT_EQ(out["setter"], "blah blah");
  }
}

TEST_F(KioskReplyTest, AbsentFieldsAndHostBytesThatAreNoText) {
  OstraISO r;  // every member absent
  // The last two bytes can never occur in UTF-8; each becomes one replacement character, U+FFFD.
  r.RRN = iso::Alphanumeric("63541278\xff\xfe");
  std::map<std::string, nlohmann::json> out;
  IsoToMsp(r, out);
  // Code and message are given even when the reply has no field 39.
  EXPECT_EQ(out["response_code"], "");
  EXPECT_EQ(out["response_msg"], "Алдаа !!! : ");
  EXPECT_FALSE(out.contains("time"));
  // Bytes that are no UTF-8 still make a reply that can be written as JSON.
  EXPECT_EQ(out["rrn"], "63541278\uFFFD\uFFFD");
  // By default dump throws on invalid UTF-8, so without the replacement one bad host byte would
  // stop the whole reply.
  EXPECT_NO_THROW((void)nlohmann::json(out).dump());
}

TEST_F(KioskReplyTest, CardDataOfTheContext) {
  GlCurrent().UpdateTxn([](KioskTransaction& t) {
    t.PAN = "4000123456789012";
    t.CardHolderName = "BOLD/BAT";
    t.AppName = "VISA CREDIT";
    t.AID = "A0000000031010";
    t.CvRefNo = "CV0001";
  });
  std::map<std::string, nlohmann::json> out;
  GlCurrentToMsp(out);
  EXPECT_EQ(out["pan"], "400012XXXXXX9012");
  EXPECT_EQ(out["card_holder_name"], "BOLD/BAT");
  EXPECT_EQ(out["app_name"], "VISA CREDIT");
  EXPECT_EQ(out["aid"], "A0000000031010");
  EXPECT_EQ(out["cv_ref_no"], "CV0001");
  EXPECT_FALSE(out.contains("tc"));
}

TEST(KioskCards, MaskPan) {
  // The form depends on the length: 16 digits keep the first six and last four, 12 come back as
  // stars throughout, 8 keep the first six, and 5 come back as they are.
  EXPECT_EQ(cvnlib::MaskPan("4000123456789012"), "400012XXXXXX9012");
  EXPECT_EQ(cvnlib::MaskPan("400012345678"), "************");
  EXPECT_EQ(cvnlib::MaskPan("40001"), "40001");
  EXPECT_EQ(cvnlib::MaskPan("40001234"), "400012XX");
}

TEST_F(KioskReplyTest, ValidateCard) {
  // Expiry is year, then month, and a card is good through its month: with the clock in December
  // 2026, 2612 passes and 2611 gives 342. Numbers of 13, 16 and 19 digits pass, while 12 and 20
  // give 344.
  struct Case {
    std::string pan, expiry, code;
  } cases[] = {
      {"4000123456789012", "2612", ""},     // this month
      {"4000123456789012", "2611", "342"},  // last month
      {"4000123456789012", "2701", ""},     // next year
      {"4000123456789012", "2512", "342"},  // last year
      {"4000123456789", "2612", ""},        // 13 digits
      {"4000123456789012345", "2612", ""},  // 19 digits
      {"400012345678", "2612", "344"},      // 12 digits
      {"40001234567890123456", "2612", "344"},
      {"4000123456789012", "", "342"},  // no expiry reads as 2000
      {"4000123456789012", "zz12", "342"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pan + " " + c.expiry);
    Card(c.pan, c.expiry);
    const cvnlib::Err e = ValidateCard();
    EXPECT_EQ(e ? e->Code : "", c.code);
    if (c.code == "344") {
      EXPECT_EQ(e->Message, "344 Буруу карт байна");
    }
    if (c.code == "342") {
      EXPECT_EQ(e->Message, "342 Хугацаа нь дууссан карт.");
    }
    if (e) {
      EXPECT_TRUE(e->Level.empty());
    }
  }
}

TEST_F(KioskReplyTest, ServiceCodes) {
  // After the = come four digits of expiry and then the service code, whose first digit decides:
  // 201 and 601 mean a chip, 101 does not. A missing code, a D as separator or a second = gives
  // false.
  struct Case {
    const char* track2;
    bool chip;
  } cases[] = {
      {"4000123456789012=25122011234", true},
      {"4000123456789012=25121011234", false},
      {"4000123456789012=25126011234", true},
      {"4000123456789012=2512", false},
      {"4000123456789012D25122011234", false},
      {"4000=1234=2011", false},
      {"", false},
  };
  // Opened before the loop so that it catches what each call logs; the card number must not be in
  // it.
  support::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track2);
    GlCurrent().UpdateTxn([&](KioskTransaction& t) { t.Track2 = c.track2; });
    EXPECT_EQ(IsChipCardSvcCode(), c.chip);
  }
  EXPECT_EQ(log.Text().find("4000123456789012"), std::string::npos);
}

TEST(KioskCards, PanFromTrack2) {
  // At least four digits have to follow a single =. With 251 there is one too few, so neither
  // number nor expiry is given.
  struct Case {
    const char* track2;
    const char* pan;
    const char* expiry;
  } cases[] = {
      {"4000123456789012=25122011234", "4000123456789012", "2512"},
      {"4000123456789012=2512", "4000123456789012", "2512"},
      {"4000123456789012=251", "", ""},
      {"4000123456789012", "", ""},
      {"4000=1234=2011", "", ""},
  };
  for (const auto& c : cases) {
    // Start values that are not empty show that both strings are cleared when the track is
    // refused.
    std::string pan = "x", expiry = "y";
    GetPanFromTrack2(c.track2, pan, expiry);
    EXPECT_EQ(pan, c.pan) << c.track2;
    EXPECT_EQ(expiry, c.expiry) << c.track2;
  }
}

TEST(KioskCards, ProcessingCodeParts) {
  EXPECT_EQ(SplitProcessingCode6("920000"), (std::array<std::string, 3>{"92", "00", "00"}));
  support::LogCapture log;
  // Five digits do not make three pairs, so all three parts are empty and the length error is
  // logged.
  EXPECT_EQ(SplitProcessingCode6("92000"), (std::array<std::string, 3>{}));
  EXPECT_NE(log.Text().find("Error length"), std::string::npos);
}

TEST(KioskCards, MessageDumpShowsNoCardSecrets) {
  OstraISO m;
  m.PAN = iso::Llnumeric("4000123456789012");
  m.Proccode = iso::Numeric("000000");
  m.Track2 = iso::Llnumeric("4000123456789012D2512201");
  // The dump prints Len in round brackets: 24 here, but 0 for field 45, whose Len is not set.
  m.Track2->Len = 24;
  m.Track1 = iso::Llnumeric("B4000123456789012");
  m.F48 = iso::Binary(cvnlib::Bytes(34, 0x5A));
  m.F52 = iso::Binary(cvnlib::Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
  m.F55 = iso::Lllvar(cvnlib::Bytes{0x9F, 0x26, 0x08});
  m.MAC = iso::Binary(cvnlib::Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  m.Respcode = iso::Alphanumeric("");  // present but empty: not listed
  const std::string text = MessageDumpText(m);
  // Masked fields show one star for each character or byte of the value, whatever Len says: 17 for
  // track 1 and 34 for field 48.
  EXPECT_EQ(text,
            "Fields [ 02 03 35 45 48 52 55 64], F02 PAN [400012XXXXXX9012], F03 Processing code "
            "[000000] [00:00:00], F35 Track2 (24)[************************], F45 Track1 "
            "(0)[*****************], F48 Working Key [" +
                std::string(34, '*') +
                "], F52 PIN BLOCK [********], F55 ICC System Related Data [***], F64 MAC data "
                "[0102030405060708],");
  EXPECT_TRUE(cvnlib::IsSecretJsonKey("DB98"));
}

}  // namespace
}  // namespace app::hw
