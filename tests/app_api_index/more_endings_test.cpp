// More service endings over HTTP: the pre-authorisation family, the Alipay services, the
// settlement report, the kiosk's merchant QR sale and the services that start no record.
#include "app/data/config.hpp"
#include "app/util/health.hpp"
#include "fixture.hpp"
#include "sim/host_sim_alipay.hpp"

namespace indextest {
namespace {

// Runs further services over HTTP and checks three things after each: the reply, the calls counted
// at the simulated host, and the fields of the shared GlCurrentProc record. Run plays a terminal
// script together with the request; Post alone serves requests that need no terminal or whose
// script the test has already started. Host counts add up within a test, so a later check may
// expect the same number again. Where the terminal stays silent or refuses, a second thread moves
// the test clock, because Post blocks until the service gives up.
TEST_F(IndexTest, PreAuthKeepsTheSaleTypeAndRegistersTheApproval) {
  ordered_json params = Sale();
  params["sale_type"] = "HOTEL";
  auto r = Run(sim::ops::OneReply(0x30, sim::ops::ReplyElements("000")), "preauth", params);
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(r.json["response"].value("footer_text", ""), kFooter);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().SaleType, "HOTEL");
  EXPECT_EQ(SentValue(0x30, "DB2D"), "HOTEL");
  // The approval may arrive as a registration or as an exception notice, so the two counts are
  // added; the sum must be exactly one.
  EXPECT_EQ(host().Count("/v1/register") + host().Count("/v1/api/notify/exception"), 1u);

  auto declined =
      Run(sim::ops::OneReply(0x32, sim::ops::ReplyElements("051")), "preauthcancel", params);
  EXPECT_EQ(declined.json["response"].value("response_code", ""), "051") << declined.body;
  // Still 1, the call made for the approval above: the declined cancellation has added nothing.
  EXPECT_EQ(host().Count("/v1/register") + host().Count("/v1/api/notify/exception"), 1u);
}

TEST_F(IndexTest, AlipaySaleAnswersTheResultAndRefusalsTheError) {
  sim::AlipayHost alipay(host());
  app::util::SetGlFlagsIsAlipay("1");  // the host's health reply enables Alipay for the merchant
  // No terminal script is played: the order code comes from the host, which is asked exactly once.
  auto r = Post("alipayMpmSale", {{"cv_ref_no", kCvRefNo}, {"amount", "10.50"}, {"prg_name", ""}});
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(host().Count("/alipay/v1/api/order_code"), 1u);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "alipayMpmSale");

  // The reference is good here, so this 003 comes from the service's own check of its parameters
  // and not from the check made before dispatch.
  auto bad = Post("alipayVoid", {{"cv_ref_no", kCvRefNo}, {"amount", "10.50"}});
  EXPECT_EQ(bad.json["response"]["Exception"]["ErrorCode"], "003") << bad.body;
  EXPECT_TRUE(env_.LogContains("voidErr : "));

  // Switched only now, because the sale above needed a good result. From here on the host answers
  // with status F.
  alipay.SetResultStatus("F");
  auto refused = Post("alipayCpmSale", {{"cv_ref_no", kCvRefNo},
                                        {"amount", "10.50"},
                                        {"payment_method_id", "281234567890123456"},
                                        {"prg_name", ""}});
  EXPECT_EQ(refused.json["status"], false) << refused.body;
  EXPECT_TRUE(refused.json["response"].contains("Exception"));
  // The payment method id was sent in clear and must not show up in the logged request. Only
  // RequestJSON lines are examined.
  for (const auto& line : env_.Log()) {
    if (line.find("RequestJSON") != std::string::npos) {
      EXPECT_EQ(line.find("281234567890123456"), std::string::npos) << line;
    }
  }
}

TEST_F(IndexTest, SettlementReportStartsTheRecordOnlyAfterItsPrint) {
  Post("getInfo", {{"cv_ref_no", kCvRefNo}});
  // Marks the record, so that a start by the failing request would replace "previous" and be
  // noticed.
  app::data::GlCurrentProc().ProcessingStart("PREV", "", "previous", "");
  // The terminal takes the print request and never acknowledges it.
  sim::Script silent;
  silent.steps.push_back(sim::Expect(0x11, sim::Reply::None));
  terminal().Play(silent);
  std::atomic<bool> done{false};
  // The waits for the terminal follow the test clock, which stands still unless moved. Each step
  // adds 250 ms for about 2 ms of real time, so 10 s of waiting takes 40 steps, or roughly 80 ms.
  std::thread mover([&] {
    while (!done) {
      env_.clock().Advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto failed = Post("getSettlementDetail", {{"cv_ref_no", kCvRefNo}});
  // Stopped only after Post has returned, or the wait would never run out. The join must come
  // before the end of the test, since destroying a running std::thread ends the process.
  done = true;
  mover.join();
  EXPECT_TRUE(terminal().Wait(10s));
  EXPECT_EQ(failed.json["status"], false) << failed.body;
  // The print failed, so the record still shows the earlier operation; the successful run below
  // replaces it.
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "previous");

  auto ok = Run(sim::ops::OneReply(0x11, sim::ops::ReplyElements("000")), "getSettlementDetail",
                {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(ok.json["status"], true) << ok.body;
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "getSettlementDetail");
}

TEST_F(IndexTest, KioskMerchantQrSaleFailureAnswersTheInternalResult) {
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.MspSettings.InitMode = "KIOSK"; });
  // The host's next answer to the create call is HTTP 500, which makes the sale fail before any
  // code exists.
  host().Push("/v1/api/create", sim::HostReply::Status(500));
  auto r = Post("trevoMpmSaleQr", Sale());
  ASSERT_EQ(r.status, 200);
  // The failure has the shape of a lock refusal, status_code with msg.code, and not the usual
  // status with response.
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.body;
  EXPECT_FALSE(r.json.value("msg", ordered_json::object()).value("code", "").empty()) << r.body;
  // In kiosk mode this service must not fall back on the terminal, not even after a failure.
  EXPECT_EQ(terminal().frames().size(), 0u);
}

TEST_F(IndexTest, ServicesWithoutAStartLeaveTheRecord) {
  app::data::GlCurrentProc().ProcessingStart("PREV", "", "previous", "");
  auto nfc = Run(sim::ops::OneReply(0x86, sim::ops::ReplyElements("000")), "readCardByNFC",
                 {{"cv_ref_no", kCvRefNo}, {"nfc_card_type", "1"}});
  EXPECT_EQ(nfc.json["status"], true) << nfc.body;
  auto last = Run(sim::ops::OneReply(0x20, sim::ops::ReplyElements("000")), "getLastTransaction",
                  {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(last.json["status"], true) << last.body;
  // One snapshot after both services: Operation and CvRefNo keep the planted values although the
  // requests carried another reference, while ServiceName follows the latest request.
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_EQ(proc.Operation, "previous");
  EXPECT_EQ(proc.CvRefNo, "PREV");
  EXPECT_EQ(proc.ServiceName, "getLastTransaction");
}

TEST_F(IndexTest, VatCompletionGoesToTheTerminalWhenItReachesTheHostItself) {
  TerminalDirect();
  const ordered_json params = {{"cv_ref_no", kCvRefNo}, {"trace_no", "000042"},
                               {"is_vatps", "1"},       {"vatps_bill_amount", "1500.00"},
                               {"ddtd", "D1"},          {"vatps_lottery", "AB123"}};
  auto ok =
      Run(sim::ops::OneReply(0x60, sim::ops::ReplyElements("000")), "confirmSaleCompleted", params);
  EXPECT_EQ(ok.json["status"], true) << ok.body;
  EXPECT_EQ(ok.json["response"].value("response_code", ""), "000");
  // The terminal reports the completion itself in this mode, so a call from the service would
  // report it twice.
  EXPECT_EQ(host().Count("/v1/complete"), 0u);

  // A completion the terminal does not take is a failure, not a completed sale.
  sim::Script nak;
  // The same frame is expected three times and refused each time, so repeating it does not rescue
  // the completion.
  nak.steps.push_back(sim::Expect(0x60, sim::Reply::Nak));
  nak.steps.push_back(sim::Expect(0x60, sim::Reply::Nak));
  nak.steps.push_back(sim::Expect(0x60, sim::Reply::Nak));
  terminal().Play(nak);
  std::atomic<bool> done{false};
  // Moves the test clock as in the settlement test, so that waits between the attempts pass
  // quickly.
  std::thread mover([&] {
    while (!done) {
      env_.clock().Advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto failed = Post("confirmSaleCompleted", params);
  done = true;
  mover.join();
  terminal().Stop();
  EXPECT_EQ(failed.json["status"], false) << failed.body;
  EXPECT_TRUE(failed.json["response"].contains("Exception")) << failed.body;
}

TEST_F(IndexTest, CashSaleAnswersWithoutRegistration) {
  auto r = Run(sim::ops::OneReply(0x03, sim::ops::ReplyElements("000")), "doCashSaleComplete",
               {{"cv_ref_no", kCvRefNo}});
  EXPECT_EQ(r.json["status"], true) << r.body;
  // Both paths are checked: a cash sale is neither registered nor reported as an exception.
  EXPECT_EQ(host().Count("/v1/register") + host().Count("/v1/api/notify/exception"), 0u);
}

}  // namespace
}  // namespace indextest
