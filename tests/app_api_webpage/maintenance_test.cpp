// The maintenance API over HTTP: every answer after a wait of one second with HTTP 200, the
// services by their exact names, and an update that answers its real outcome.
#include <gtest/gtest.h>

#include "app/api/maintenance/collector.hpp"
#include "app/crypto/update_signature.hpp"
#include "app/data/app_info.hpp"
#include "app/devices/kiosk_context.hpp"
#include "app/operation/self_update.hpp"
#include "fixture.hpp"

namespace webpage {
namespace {

namespace op = app::operation;
// The manifest's path on the simulated host: the fixture marks it token free, and the update tests
// set its reply and read back the last request made to it.
constexpr const char* kManifest = "/up/linvarro_dev/linvarro.json";

class MaintenanceTest : public WebPageTest {
 protected:
  void SetUp() override {
    WebPageTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be looked up here before the host is used.
    if (HasFatalFailure()) return;
    // The hook captures this and only counts, so a wanted restart never restarts the test program.
    // TearDown must clear it, or a later restart would call into a destroyed fixture.
    op::SetRestartHook([this] { ++restarts_; });
    std::string privateKey, publicKey, error;
    ASSERT_TRUE(app::crypto::NewUpdateKeyPair(&privateKey, &publicKey, &error)) << error;
    // Only the public half goes to the updater. The private key is a local that ends with SetUp,
    // so no test here can sign anything with it.
    op::SetUpdatePublisherKey(publicKey);
    op::SetGlUpdateServerHost(host().host());
    host().SetTokenFree(kManifest, true);
  }
  void TearDown() override {
    op::SetRestartHook(nullptr);
    op::SetUpdatePublisherKey("");
    WebPageTest::TearDown();
  }

  HttpReply Fwd(const std::string& body) { return Request(server_->Port(), "POST", "/fwd", body); }
  // Builds the smallest request, for example {"service_name":"version"}. Tests that need
  // service_params write their body out by hand.
  static std::string Envelope(const std::string& service) {
    return ordered_json({{"service_name", service}}).dump();
  }

  // Atomic, because the hook may count on another thread than the one that checks the value.
  std::atomic<int> restarts_{0};
};

TEST_F(MaintenanceTest, ABodyThatIsNoEnvelopeAnswersE016AfterOneSecond) {
  // Three ways to fail: text that is no JSON, no text at all, and valid JSON whose service_name is
  // a number instead of a string. All three must give the same answer.
  for (const std::string& body :
       {std::string("not json"), std::string(""), std::string(R"({"service_name": 5})")}) {
    // Read before the request is sent, so the difference covers the whole exchange. The second is
    // a lower bound; nothing here limits how long the answer may take.
    const auto before = env_.clock().SteadyNow();
    HttpReply r = Fwd(body);
    EXPECT_GE(env_.clock().SteadyNow() - before, std::chrono::seconds(1)) << body;
    EXPECT_EQ(r.status, 200) << body;
    // The default is the opposite of the expected value: a reply without "status" yields true and
    // fails. The checks for success pass false as the default for the same reason.
    EXPECT_EQ(r.json.value("status", true), false) << r.body;
    const auto& ex = r.json["response"]["Exception"];
    EXPECT_EQ(ex.value("ErrorCode", ""), "E016") << r.body;
    EXPECT_EQ(ex.value("ErrorMessage", ""), "E016 JSON хөрвүүлхэд алдаа гарлаа!.") << r.body;
  }
}

TEST_F(MaintenanceTest, ServicesAreMatchedByTheirExactNames) {
  HttpReply v = Fwd(Envelope("version"));
  // Compares the whole reply, so an additional member in it fails the test too.
  EXPECT_EQ(v.json,
            ordered_json({{"status", true}, {"response", {{"version", app::data::GlVersion()}}}}));
  // Differs from the request above only in the case of one letter, and the refusal repeats the
  // name just as it was sent.
  HttpReply capital = Fwd(Envelope("Version"));
  EXPECT_EQ(capital.json.value("status", true), false);
  EXPECT_EQ(capital.json["response"].value("response_code", ""), "E098");
  EXPECT_EQ(capital.json["response"].value("response_msg", ""), "Version service олдсонгүй");
  HttpReply test = Fwd(Envelope("test"));
  EXPECT_EQ(test.json.value("status", false), true) << test.body;
  EXPECT_EQ(test.json["response"].value("response_code", ""), "000");
  EXPECT_EQ(test.json["response"].value("response_msg", ""), "Амжилттай");
  // The status service answers its own error for an unknown component.
  HttpReply status = Fwd(R"({"service_name": "status", "service_params": {"comp": "x"}})");
  EXPECT_EQ(status.json.value("status", true), false) << status.body;
  EXPECT_TRUE(status.json["response"].contains("Exception")) << status.body;
}

TEST_F(MaintenanceTest, UpdateAnswersItsRealOutcome) {
  // Up to date: "000" and no restart.
  op::LinvarAppVersion same;
  // The manifest offers the version that is already running, so the check has nothing to install.
  same.Version = app::data::GlVersion();
  same.PathLinux = host().base_url() + "/up/linvarro_dev/linvarro";
  host().SetReply(kManifest, sim::HostReply::Json(op::ToJSON(same)));
  HttpReply ok = Fwd(Envelope("update"));
  EXPECT_EQ(ok.json, ordered_json({{"status", true}, {"response", {{"response_code", "000"}}}}))
      << ok.body;
  EXPECT_EQ(restarts_, 0);
  // The update server cannot be reached: the failure is answered, not "000".
  op::SetGlUpdateServerHost("127.0.0.1:1");
  HttpReply failed = Fwd(Envelope("update"));
  EXPECT_EQ(failed.json.value("status", true), false) << failed.body;
  // Only asks for some error code; which one is left open.
  EXPECT_FALSE(failed.json["response"]["Exception"].value("ErrorCode", "").empty());
  // The counter is not reset between the two updates, so zero here covers both.
  EXPECT_EQ(restarts_, 0);
}

// The update check runs beside a cash-register operation: its own request names it as the
// program, the operation's record keeps the till's program, and a failure is logged once.
TEST_F(MaintenanceTest, UpdateLeavesTheOperationRecordAndLogsAFailureOnce) {
  // Nothing in this test ends the operation, so its record is open during all three updates and
  // "POS-1" can be compared after each.
  app::data::GlCurrentProc().ProcessingStart("CV1", "", "doSaleTransaction", "POS-1");
  op::LinvarAppVersion same;
  same.Version = app::data::GlVersion();
  same.PathLinux = host().base_url() + "/up/linvarro_dev/linvarro";
  host().SetReply(kManifest, sim::HostReply::Json(op::ToJSON(same)));
  HttpReply ok = Fwd(Envelope("update"));
  EXPECT_EQ(ok.json["response"].value("response_code", ""), "000") << ok.body;
  auto manifest = host().Last(kManifest);
  ASSERT_TRUE(manifest);
  // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the header
  // begins with "FWD [", npos otherwise.
  EXPECT_EQ(manifest->Header("Program-Name").rfind("FWD [", 0), 0u)
      << manifest->Header("Program-Name");
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ProgramName, "POS-1");
  // A calling program is named instead.
  HttpReply named = Request(server_->Port(), "POST", "/fwd", Envelope("update"),
                            {{"msp_program_name", "TOOL-7"}});
  EXPECT_EQ(named.json["response"].value("response_code", ""), "000") << named.body;
  // Last now gives the manifest request of the second update, whose prefix comes from
  // msp_program_name.
  EXPECT_EQ(host().Last(kManifest)->Header("Program-Name").rfind("TOOL-7 [", 0), 0u);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ProgramName, "POS-1");

  op::SetGlUpdateServerHost("127.0.0.1:1");
  HttpReply failed = Fwd(Envelope("update"));
  EXPECT_EQ(failed.json.value("status", true), false) << failed.body;
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().ProgramName, "POS-1");
  // Counts over the log of the whole test, so the two successful updates must add nothing: 0 + 0 +
  // 1 gives the expected 1.
  size_t lines = 0;
  for (const auto& line : env_.Log())
    lines += line.find("Check update Result") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace webpage

namespace webpage {
namespace {

// These tests write to the global kiosk state, so it is reset after each one, and each also resets
// it first so as not to depend on what ran before.
class MaintenanceKeyTest : public MaintenanceTest {
 protected:
  void TearDown() override {
    app::hw::ResetKioskStateForTest();
    MaintenanceTest::TearDown();
  }
};

TEST_F(MaintenanceKeyTest, SkeyWithoutAPadCleansUpAndAnswersTheError) {
  app::hw::ResetKioskStateForTest();
  // The PAN is filled in so that finding it empty afterwards proves the clean-up; without this the
  // last check would pass even if nothing was cleaned.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.PAN = "4000123412341234"; });
  HttpReply r = Fwd(Envelope("skey"));
  EXPECT_EQ(r.json.value("status", true), false) << r.body;
  EXPECT_EQ(r.json["response"].value("response_code", ""), "DEVICE") << r.body;
  EXPECT_TRUE(r.json["response"].contains("BuildDate")) << r.body;
  // The clean-up ran.
  EXPECT_EQ(app::hw::GlCurrent().Txn().PAN, "");
}

TEST_F(MaintenanceKeyTest, AFailedStatusQueryCleansUpAndAnswersTheException) {
  app::hw::ResetKioskStateForTest();
  // Two fields are set, so clearing the PAN alone would not pass.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) {
    t.PAN = "4000123412341234";
    t.CvRefNo = "CV3";
  });
  HttpReply r = Fwd(R"({"service_name": "status", "service_params": {"comp": "x"}})");
  EXPECT_EQ(r.json.value("status", true), false) << r.body;
  EXPECT_EQ(r.json["response"]["Exception"].value("ErrorCode", ""), "E099") << r.body;
  EXPECT_TRUE(env_.LogContains("Status error : ")) << r.body;
  // The clean-up ran: the kiosk transaction is reset.
  EXPECT_EQ(app::hw::GlCurrent().Txn().PAN, "");
  EXPECT_EQ(app::hw::GlCurrent().Txn().CvRefNo, "");
}

}  // namespace
}  // namespace webpage
