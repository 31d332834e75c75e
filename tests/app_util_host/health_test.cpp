// The health call: replies merged into GlHealthData, the info settings copied out, the
// package size taken while it is 0; and the progress messages.
#include "app/util/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/util/progress.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using nlohmann::ordered_json;
using sim::HostReply;

constexpr const char* kPath = "/v1/health_check";

// Wraps a `ret` object in the "ok" envelope, so the replies built with it differ only in `ret`:
// `Health({{"response_code", "014"}})` becomes
// `{"status_code":"ok","ret":{"response_code":"014"}}`.
HostReply Health(const ordered_json& ret) {
  return HostReply::Json({{"status_code", "ok"}, {"ret", ret}});
}

class HealthTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an env that
  // did not start.
  void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.error(); }
  sim::HostSim& host() { return env_.host(); }
  sim::HostTestEnv env_;
};

// Three replies are queued first and each GetHealthCheck takes the next one, so the checks after a
// call see the sum of the replies so far.
TEST_F(HealthTest, RepliesMergeAndTheSettingsAreCopiedOut) {
  host().Push(kPath, Health({{"response_code", "000"},
                             {"response_msg", "Success"},
                             {"lud_time", "2026-12-01T10:00:00+08:00"},
                             {"info",
                              {{"merchant_name_latin", "SHOP"},
                               {"flags_is_alipay", "1"},
                               {"is_tornelbank_loyalty", "Y"},
                               {"flags_is_rovidezoz", "1"},
                               {"pub_isojson_backend1", "https://b1.example"}}}}));
  host().Push(kPath, Health({{"response_code", "014"}}));  // no info, no message
  host().Push(kPath, Health({{"info", {{"merchant_region", "UB"}}}}));

  ASSERT_FALSE(app::util::GetHealthCheck());
  auto r = host().Last(kPath);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->HasHeader("Authorization"));
  EXPECT_EQ(app::util::GlMerchantNameLatin(), "SHOP");
  EXPECT_EQ(app::util::GlFlagsIsAlipay(), "1");
  EXPECT_EQ(app::util::GlIsTornelbankLoyalty(), "Y");
  EXPECT_EQ(app::util::GlPubIsojsonBackend1(), "https://b1.example");
  // This setting is read back from the config, while the others above have a getter in app::util.
  EXPECT_EQ(app::data::ReadConfig().IsRovidezoz, "1");

  // The "014" in this reply is no error of the call: it is stored like any other code and
  // GetHealthCheck still succeeds.
  ASSERT_FALSE(app::util::GetHealthCheck());
  auto h = app::util::GlHealthData();
  EXPECT_EQ(h.Ret.ResponseCode, "014");
  EXPECT_EQ(h.Ret.ResponseMsg, "Success");  // absent members keep their values
  EXPECT_EQ(h.Ret.LudTime, "2026-12-01T10:00:00+08:00");
  EXPECT_EQ(app::util::GlMerchantNameLatin(), "SHOP");

  ASSERT_FALSE(app::util::GetHealthCheck());
  // `h` is a copy, so it has to be fetched again to show the third merge.
  h = app::util::GlHealthData();
  EXPECT_EQ(h.Ret.Info.at("merchant_region"), "UB");
  EXPECT_EQ(h.Ret.Info.at("merchant_name_latin"), "SHOP");  // the map is only added to
  EXPECT_EQ(app::util::GlMerchantRegion(), "UB");
  EXPECT_EQ(app::util::GlFlagsIsAlipay(), "1");
  EXPECT_FALSE(std::filesystem::exists(env_.dir() + "/cvnConf.json"));  // nothing saved
}

// The steps share one config and depend on their order: two unusable values leave 0, then the
// empty text lets `flags_update_package_size` supply 4096, and 8192 comes too late because the
// size is no longer 0.
TEST_F(HealthTest, PackageSizeIsTakenWhileItIsZero) {
  struct Step {
    ordered_json info;
    int64_t expected;
  };
  const Step steps[] = {
      {{{"update_package_size", "not a number"}}, 0},
      {{{"update_package_size", "-5"}}, 0},
      {{{"update_package_size", ""}, {"flags_update_package_size", "4096"}}, 4096},
      {{{"update_package_size", "8192"}}, 4096},  // once set it stays
  };
  for (const Step& s : steps) {
    host().Push(kPath, Health({{"info", s.info}}));
    ASSERT_FALSE(app::util::GetHealthCheck());
    EXPECT_EQ(app::data::ReadConfig().PackageSize, s.expected) << s.info.dump();
  }
}

TEST_F(HealthTest, AFailedCallStillSetsTheLogLevelAndRepeatsTheCopies) {
  host().Push(kPath, Health({{"info", {{"merchant_name_unicode", "Дэлгүүр"}}}}));
  ASSERT_FALSE(app::util::GetHealthCheck());
  // Moves the level away from "info", so the check below passes only if the failed call sets it
  // again.
  cvnlib::SetGlLogLevel("minimal");
  host().Push(kPath, HostReply::Status(500));
  cvnlib::Err err = app::util::GetHealthCheck();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_500");
  EXPECT_EQ(cvnlib::GlLogLevel(), "info");
  EXPECT_EQ(app::util::GlMerchantNameUnicode(), "Дэлгүүр");
  EXPECT_TRUE(env_.LogContains("Remote Connect Failed "));
}

// A good reply sets the baseline "A" and "000". Each bad one is valid JSON with one member of the
// wrong kind, and must leave that baseline as it was.
TEST_F(HealthTest, AReplyOfTheWrongShapeChangesNothing) {
  host().Push(kPath, Health({{"response_code", "000"}, {"info", {{"merchant_region", "A"}}}}));
  ASSERT_FALSE(app::util::GetHealthCheck());
  for (const ordered_json& bad :
       {ordered_json({{"lud_time", "yesterday"}}),
        ordered_json({{"info", {{"merchant_region", 5}}}}), ordered_json({{"response_code", 0}})}) {
    SCOPED_TRACE(bad.dump());
    host().Push(kPath, Health(bad));
    cvnlib::Err err = app::util::GetHealthCheck();
    ASSERT_TRUE(err);
    // Plain "HTTP" marks a reply that arrived but could not be used; a bad status gives a code
    // with the number, such as "HTTP_500".
    EXPECT_EQ(err->Code, "HTTP");
    EXPECT_EQ(app::util::GlHealthData().Ret.Info.at("merchant_region"), "A");
    EXPECT_EQ(app::util::GlHealthData().Ret.ResponseCode, "000");
  }
}

// Lower case `t` and `z` pass, a fraction needs at least one digit, the offset needs its colon and
// nothing may follow the zone. Empty text is refused, although a reply without `lud_time` is
// accepted.
TEST_F(HealthTest, LastUpdateTimeIsCheckedInOnePass) {
  // Well formed apart from its size: 20 characters, 30000 digits and the Z make 30021.
  const std::string longFraction = "2026-12-01T10:00:00." + std::string(30000, '1') + "Z";
  struct Case {
    std::string lud;
    bool ok;
  };
  const Case cases[] = {
      {"2026-12-01T10:00:00Z", true},
      {"2026-12-01t10:00:00z", true},
      {"2026-12-01T10:00:00.123456789+08:00", true},
      {"2026-12-01T10:00:00-00:30", true},
      {"2026-12-01T10:00:00.Z", false},
      {"2026-12-01 10:00:00Z", false},
      {"2026-12-01T10:00:00", false},
      {"2026-12-01T10:00:00+0800", false},
      {"2026-12-01T10:00:00Zx", false},
      {"2026-1a-01T10:00:00Z", false},
      {"", false},
      {longFraction, false},  // 30 KB: refused by its length before any look at it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lud.substr(0, 40));
    host().Push(kPath, Health({{"response_code", "000"}, {"lud_time", c.lud}}));
    cvnlib::Err err = app::util::GetHealthCheck();
    EXPECT_EQ(!err, c.ok) << (err ? err->Message : "");
    if (c.ok) {
      // The text is kept exactly as sent, with no change of case, fraction or offset.
      EXPECT_EQ(app::util::GlHealthData().Ret.LudTime, c.lud);
    } else if (err) {
      EXPECT_EQ(err->Code, "HTTP");
      // Bounds the message so that the 30 KB value cannot be echoed into it.
      EXPECT_LT(err->Message.size(), 200u);
    }
  }
}

// The message carries the running sum, not the step: 10 and then 25 give 10 and 35. Steps of 0 and
// -3 neither send nor count.
TEST(Progress, SendAndAddPercent) {
  std::vector<std::string> sent;
  // The sink is shared by the whole process and this one refers to a local, so the old one is put
  // back before the test ends.
  auto old = app::util::SetProgressSink([&](const std::string& m) { sent.push_back(m); });
  app::util::ProgressJSON p;
  p.SendAndAddPercent(0);
  p.SendAndAddPercent(-3);
  p.SendAndAddPercent(10);
  p.SendAndAddPercent(25);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"percent":10})", R"({"percent":35})"}));
  EXPECT_EQ(p.percent, 35);

  // Without a sink nothing goes anywhere, but the percent still grows.
  app::util::SetProgressSink(nullptr);
  p.SendAndAddPercent(5);
  EXPECT_EQ(p.percent, 40);
  app::util::SetProgressSink(old);
}

TEST(Progress, TheCallWaitsUntilTheHubTakesTheMessage) {
  // A hub without a buffer: the sink hands over and waits until the hub's task took it.
  std::mutex mu;
  std::condition_variable cv;
  // Holds at most one message; empty means the hub took it. `mu` guards `slot`, `taken` and
  // `done`.
  std::optional<std::string> slot;
  std::vector<std::string> taken;
  bool done = false;
  std::thread hub([&] {
    std::unique_lock<std::mutex> lk(mu);
    // Testing `slot` as well as `done` lets a message still waiting at shutdown be taken before
    // the thread ends.
    while (!done || slot) {
      cv.wait(lk, [&] { return slot || done; });
      if (slot) {
        taken.push_back(*slot);
        slot.reset();
        cv.notify_all();
      }
    }
  });
  auto old = app::util::SetProgressSink([&](const std::string& m) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return !slot; });
    slot = m;
    cv.notify_all();
    // This second wait makes the call block: it returns once the hub has emptied the slot, not
    // when the message is put there.
    cv.wait(lk, [&] { return !slot; });
  });
  app::util::ProgressJSON p;
  for (int i = 0; i < 5; ++i) p.SendAndAddPercent(20);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(taken.size(), 5u);  // every call returned only after the hub took its message
    // Set under the lock so the hub cannot miss it between testing its condition and going to
    // sleep. The block then frees `mu` before join, as the hub needs it to wake and finish.
    done = true;
  }
  cv.notify_all();
  hub.join();
  EXPECT_EQ(taken.back(), R"({"percent":100})");
  app::util::SetProgressSink(old);
}

}  // namespace
