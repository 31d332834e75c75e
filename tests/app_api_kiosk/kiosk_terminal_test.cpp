// POST /kiosk/v1 with the payment terminal and the processing host, served for real: the split
// card transaction, the QR wallet services and the sale confirmation against the simulated
// terminal on a pty and the simulated host; and the operation lock the terminal steps share
// with the cash register's requests. The registered bridge of the cash-register API's tests.
#include <atomic>
#include <thread>

#include "app/devices/kiosk_context.hpp"
#include "app_api_index/fixture.hpp"
#include "sim/host_sim_register.hpp"

namespace indextest {
namespace {

// Sends kiosk requests over HTTP to a running bridge while a scripted terminal and a simulated
// host play their parts, then checks the reply, the frames on the terminal's line and the host's
// call counts. A test uses RunKiosk when the request needs a terminal script, and Kiosk alone when
// it plays none for it. The current operation, the kiosk transaction and the operation lock are
// process-wide and outlive a request, so the split card steps build on each other. The last test
// keeps a sale open on a second thread to see what is refused meanwhile.
HttpReply PostPath(uint16_t port, const std::string& path, const std::string& body,
                   const Headers& headers, long timeoutSeconds) {
  HttpReply out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl_slist_append copies the text, so the temporary string may end with this statement. The
  // list itself must live until the transfer is over, which is why it is freed after the perform.
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // libcurl keeps only the pointer here, so body must outlive the perform. The size set next lets
  // a body with zero bytes go out whole.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and would not convert it by itself. Returning less than size * n would make libcurl abort the
  // transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  // The status is filled in only after a completed transfer, so a timeout or a refused connection
  // leaves the value HttpReply starts with.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // The last argument turns parse exceptions off. An empty or broken body becomes JSON null, so a
  // test fails on its own checks and still has the raw body to print.
  out.json = ordered_json::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// Must differ from the kCvRefNo of the cash register's sale: the lock test searches the sale's
// registration for this text to prove that no kiosk step leaked into it.
constexpr const char* kKioskRef = "KIOSK1";

class KioskTerminalTest : public IndexTest {
 protected:
  // The kiosk state is global to the process; without the reset a transaction started in one test
  // would be continued by the next.
  void TearDown() override {
    app::hw::ResetKioskStateForTest();
    IndexTest::TearDown();
  }
  HttpReply Kiosk(const std::string& service, const ordered_json& params,
                  const Headers& headers = {}, long timeoutSeconds = 60) {
    return PostPath(server_->Port(), "/kiosk/v1", Envelope(service, params), headers,
                    timeoutSeconds);
  }
  // The script is handed over before the request, so the terminal can answer as soon as the bridge
  // writes to it. Wait then sees the script through to its end before its failures are read. Only
  // non-fatal checks are used, because a fatal assertion cannot stand in a function that returns a
  // value.
  HttpReply RunKiosk(sim::Script script, const std::string& service, const ordered_json& params,
                     const Headers& headers = {}) {
    terminal().Play(std::move(script));
    HttpReply r = Kiosk(service, params, headers);
    EXPECT_TRUE(terminal().Wait(10s));
    for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
    return r;
  }
  static ordered_json KioskSale() {
    return {{"cv_ref_no", kKioskRef}, {"amount", "10"}, {"prg_name", ""}};
  }
  // A transaction with a host id is reported to the first path and one without to the second. The
  // sum therefore means "registered in either way".
  size_t Registrations() {
    return host().Count("/v1/register") + host().Count("/v1/api/notify/exception");
  }
  // A reply that is no JSON object gives an empty code, so the comparison fails with the body
  // printed instead of throwing.
  static std::string Code(const HttpReply& r) {
    return r.json.is_object() && r.json["response"].is_object()
               ? r.json["response"].value("response_code", "")
               : std::string();
  }
};

TEST_F(KioskTerminalTest, TheSplitCardTransactionStepByStep) {
  auto card = RunKiosk(sim::ops::OneReply(0x64, sim::ops::ReplyElements("000")), "insertCard",
                       KioskSale(), {{"msp_program_name", "KIOSK-FE"}});
  EXPECT_EQ(card.json["status"], true) << card.body;
  EXPECT_EQ(Code(card), "000") << card.body;
  EXPECT_EQ(SentValue(0x64, "DB81"), kKioskRef);
  // The request's prg_name is empty, so the name the terminal gets comes from the HTTP header.
  EXPECT_EQ(SentValue(0x64, "DB2F"), "KIOSK-FE");
  // The first step records the operation and the amount for the whole transaction; processTxn
  // later reports them to the host.
  const auto proc = app::data::GlCurrentProc().Snapshot();
  EXPECT_EQ(proc.Operation, "insertCard");
  EXPECT_EQ(proc.Amount, "10");
  // Reading the card and the PIN completes no sale, so nothing may reach the host before
  // processTxn.
  EXPECT_EQ(Registrations(), 0u);

  auto pin =
      RunKiosk(sim::ops::OneReply(0x65, sim::ops::ReplyElements("000")), "insertPin", KioskSale());
  EXPECT_EQ(pin.json["status"], true) << pin.body;
  EXPECT_EQ(Code(pin), "000") << pin.body;
  EXPECT_EQ(Registrations(), 0u);

  // The last step is registered under the transaction's host id.
  auto txn = RunKiosk(sim::ops::WithHostRequest(0x66, "SALE", sim::ops::ReplyElements("000")),
                      "processTxn", KioskSale());
  EXPECT_EQ(txn.json["status"], true) << txn.body;
  EXPECT_EQ(Code(txn), "000") << txn.body;
  EXPECT_EQ(host().Count("/v1/register"), 1u);
  EXPECT_EQ(host().Count("/v1/api/notify/exception"), 0u);

  auto cancel = RunKiosk(sim::ops::OneReply(0x67, sim::ops::ReplyElements("000")), "cancelTxn",
                         {{"cv_ref_no", kKioskRef}, {"prg_name", ""}});
  EXPECT_EQ(cancel.json["status"], true) << cancel.body;
  EXPECT_EQ(Code(cancel), "000") << cancel.body;
  EXPECT_EQ(SentValue(0x67, "DB81"), kKioskRef);
  // Still the one registration made by processTxn: the cancel adds none of its own.
  EXPECT_EQ(Registrations(), 1u);
  // Each step has to give the lock back when it ends, or the next terminal operation would be
  // refused.
  EXPECT_FALSE(app::data::IsOperationLocked());
}

// The terminal reaches the host itself (flag "0"): the cash register's sale is then not
// registered by the bridge, the kiosk's last step still is, under the transaction it started.
TEST_F(KioskTerminalTest, ProcessTxnRegistersWhateverTheConnectionFlag) {
  TerminalDirect();
  auto card =
      RunKiosk(sim::ops::OneReply(0x64, sim::ops::ReplyElements("000")), "insertCard", KioskSale());
  ASSERT_EQ(Code(card), "000") << card.body;
  auto txn =
      RunKiosk(sim::ops::OneReply(0x66, sim::ops::ReplyElements("000")), "processTxn", KioskSale());
  EXPECT_EQ(Code(txn), "000") << txn.body;
  // No host request passed through the bridge in this mode, so there is no host id to register
  // under and the report takes the other path.
  ASSERT_EQ(host().Count("/v1/api/notify/exception"), 1u);
  const auto report = host().Last("/v1/api/notify/exception");
  EXPECT_EQ(report->opened["cv_ref_no"], kKioskRef) << report->opened.dump();
  // The report comes from processTxn but carries the operation and the amount that insertCard
  // recorded.
  EXPECT_EQ(report->opened["operation"], "insertCard");
  EXPECT_EQ(report->opened["amount"], "10");
}

TEST_F(KioskTerminalTest, WalletInquiryRegistersOnlyAnApprovedReply) {
  const ordered_json params = {
      {"qr_data", kQrData}, {"cv_ref_no", kKioskRef}, {"payment_request_id", "PRQ-9"}};
  auto declined =
      RunKiosk(sim::ops::OneReply(0x55, sim::ops::ReplyElements("051")), "trevoInquiry", params);
  // A decline is passed on with the terminal's own code. It is logged as failed and not
  // registered, so the single registration counted at the end of the test can only come from the
  // approved inquiry.
  EXPECT_EQ(Code(declined), "051") << declined.body;
  EXPECT_TRUE(declined.json.contains("status")) << declined.body;
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_TRUE(env_.LogContains("-Transaction Failed Response: ")) << LogText();

  auto approved =
      RunKiosk(sim::ops::OneReply(0x55, sim::ops::ReplyElements("000")), "trevoInquiry", params);
  EXPECT_EQ(approved.json["status"], true) << approved.body;
  EXPECT_EQ(Code(approved), "000") << approved.body;
  EXPECT_EQ(Registrations(), 1u);
}

TEST_F(KioskTerminalTest, MerchantQrSaleAnswersTheEnvelopeAndRegistersNothing) {
  auto r =
      RunKiosk(sim::ops::OneReply(0x51, sim::ops::ReplyElements("000")), "trevoMpmSaleQr",
               {{"qr_data", kQrData}, {"cv_ref_no", kKioskRef}, {"amount", "10"}, {"prg_name", ""}},
               {{"msp_program_name", "KIOSK-FE"}});
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(Code(r), "000") << r.body;
  // status_code belongs to the failure form of this service, so it must be absent from a
  // successful reply.
  EXPECT_FALSE(r.json.contains("status_code")) << r.body;
  EXPECT_EQ(SentValue(0x51, "DB2F"), "KIOSK-FE");
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "trevoMpmSaleQr");
  EXPECT_EQ(Registrations(), 0u);
}

// The host's answer, texts both ways; the kiosk devices are cleaned up after either.
TEST_F(KioskTerminalTest, ConfirmSaleCompletedAnswersTheHostsTexts) {
  const ordered_json params = {{"cv_ref_no", kKioskRef}, {"trace_no", "000042"}, {"ddtd", "D1"}};
  // A reference is planted first; finding it empty after the call proves that the clean-up ran.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.CvRefNo = kKioskRef; });
  auto ok = Kiosk("confirmSaleCompleted", params);
  // ordered_json compares members in their order too, so this pins "response" before "status" as
  // well as the values.
  EXPECT_EQ(ok.json,
            ordered_json({{"response",
                           {{"response_code", "000"}, {"response_msg", sim::kCompleteResponseMsg}}},
                          {"status", true}}))
      << ok.body;
  EXPECT_EQ(app::hw::GlCurrent().Txn().CvRefNo, "");
  const auto sent = host().Last("/v1/complete");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->json["cv_ref_no"], kKioskRef);

  // The first confirmation emptied the transaction, so it is planted again for the refusal. The
  // queued host answer then shows code and body turning into response_code and response_msg.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) { t.CvRefNo = kKioskRef; });
  host().Push("/v1/complete", sim::HostReply::Ng({{"code", "E41"}, {"body", "No such sale"}}));
  auto ng = Kiosk("confirmSaleCompleted", params);
  EXPECT_EQ(
      ng.json,
      ordered_json({{"response", {{"response_code", "E41"}, {"response_msg", "No such sale"}}},
                    {"status", false}}))
      << ng.body;
  EXPECT_EQ(app::hw::GlCurrent().Txn().CvRefNo, "");
}

// While a sale waits for the terminal's reply (its host request already answered), every kiosk
// step that would drive the terminal is refused at once: nothing of it reaches the terminal's
// line, and the sale's registration names the sale under its host id.
TEST_F(KioskTerminalTest, TerminalStepsAreRefusedWhileASaleHoldsTheTerminal) {
  sim::Script sale =
      sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", {{"DD10", kPan}}));
  // The delay goes in ahead of the script's last step. The host exchange is then over while the
  // sale still holds the lock for about 2 s, and the refusals below have to fall in that window.
  sale.steps.insert(sale.steps.end() - 1, sim::Delay(2000ms));
  terminal().Play(std::move(sale));
  HttpReply saleReply;
  std::thread till([&] { saleReply = Post("doSaleTransaction", Sale("1000.00")); });
  // The bridge's answer to the terminal's host request is on the line.
  for (int i = 0; i < 500 && FramesOf(0x06) == 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for at most 500 * 10 ms = 5 s. Without this frame the sale would not yet
  // be at the point the test is about.
  ASSERT_EQ(FramesOf(0x06), 1u);

  // One set serves both wallet services, so it holds the members of the inquiry and of the QR sale
  // together.
  const ordered_json wallet = {{"qr_data", kQrData},
                               {"cv_ref_no", kKioskRef},
                               {"payment_request_id", "PRQ-9"},
                               {"amount", "10"},
                               {"prg_name", ""}};
  const std::vector<std::pair<std::string, ordered_json>> steps = {
      {"insertCard", KioskSale()}, {"insertPin", KioskSale()},
      {"processTxn", KioskSale()}, {"cancelTxn", {{"cv_ref_no", kKioskRef}, {"prg_name", ""}}},
      {"trevoInquiry", wallet},
  };
  for (const auto& [service, params] : steps) {
    SCOPED_TRACE(service);
    auto r = Kiosk(service, params, {}, 10);
    // A refusal is still HTTP 200; the failure shows only in the envelope.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["status"], false) << r.body;
    const auto& ex = r.json["response"]["Exception"];
    EXPECT_EQ(ex.value("ErrorCode", ""), "S005") << r.body;
    // The message names the operation that holds the lock, not the one that was refused.
    EXPECT_EQ(ex.value("ErrorMessage", ""), "S005 Locked Operation [doSaleTransaction]") << r.body;
  }
  // The QR sale answers a refusal in its own failure form.
  auto qr = Kiosk("trevoMpmSaleQr", wallet, {}, 10);
  EXPECT_EQ(qr.json.value("status_code", ""), "ng") << qr.body;
  EXPECT_EQ(qr.json["msg"].value("code", ""), "S005") << qr.body;
  // The state reads are not refused.
  auto pin = Kiosk("getPinBuffer", ordered_json::object(), {}, 10);
  EXPECT_TRUE(pin.json["response"].contains("buffer_size")) << pin.body;

  // saleReply is written by the other thread and may be read only after this join.
  till.join();
  EXPECT_TRUE(terminal().Wait(10s));
  for (const auto& f : terminal().failures()) ADD_FAILURE() << "terminal: " << f;
  EXPECT_EQ(Code(saleReply), "000") << saleReply.body;
  // The command bytes of the six refused services: none of them may have reached the line.
  for (uint8_t kiosk : {0x64, 0x65, 0x66, 0x67, 0x55, 0x51}) EXPECT_EQ(FramesOf(kiosk), 0u);
  EXPECT_EQ(host().Count("/v1/api/notify/exception"), 0u);
  ASSERT_EQ(host().Count("/v1/register"), 1u);
  const std::string registered = host().Last("/v1/register")->opened.dump();
  EXPECT_EQ(registered.find(kKioskRef), std::string::npos) << registered;
  // The refused steps must not have overwritten the current operation, since the sale's
  // registration is built while they come in.
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().CvRefNo, kCvRefNo);
  EXPECT_EQ(app::data::GlCurrentProc().Snapshot().Operation, "doSaleTransaction");
  EXPECT_FALSE(app::data::IsOperationLocked());
}

}  // namespace
}  // namespace indextest
