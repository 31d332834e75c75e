// POST /kiosk/v1 served for real on a loopback port: the envelope, the unlisted service, the
// state reads, receipt printing into a folder printer, a dispenser step against the simulated
// dispenser on a pty, and the failure forms of the device and wallet services.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/api/app.hpp"
#include "app/api/http_server.hpp"
#include "app/data/config.hpp"
#include "app/data/current_proc.hpp"
#include "app/data/msg_map.hpp"
#include "app/devices/kiosk_context.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/clock.hpp"
#include "platform/raw_printer.hpp"
#include "sim/kiosk_fake_ped.hpp"
#include "sim/kiosk_sims.hpp"
#include "sim/reader_sims.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::ordered_json;

// Posts kiosk envelopes to an App served inside the test process and checks the parsed replies and
// what reached the printer folder or the simulated device. A call goes from Service through Post
// to PostRaw and comes back as HTTP status plus JSON. Config, current operation, kiosk devices and
// clock are process globals that a test prepares before its request and the serving thread then
// reads. For that reason SetUp puts clock and printer folder in place before the server starts,
// and TearDown stops the server before it undoes them.
struct Reply {
  long status = 0;
  ordered_json json;
};

// Takes plain text instead of JSON so that a broken body can be sent as well. No content type is
// set, so libcurl sends its default form type and the bridge still has to read the body as JSON.
Reply PostRaw(uint16_t port, const std::string& body) {
  Reply out;
  std::string text;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kiosk/v1";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* user) -> size_t {
        static_cast<std::string*>(user)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  // Parsing without exceptions: a body that is not JSON turns into null and is left for the test's
  // checks to report.
  out.json = ordered_json::parse(text, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

class KioskApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvnlib::LoadTagDefs();
    app::data::PrepareMsgMapFor("en");
    app::hw::ResetKioskStateForTest();
    app::data::GlCurrentProc().Reset();
    // The 1 s pause of every request passes at once on a fake clock.
    previous_clock_ = platform::SetClock(std::make_shared<platform::FakeClock>());
    printer_dir_ = support::TempDir("kiosk-print");
    // Set before the serving thread exists, because changing the environment while another thread
    // reads it is a data race.
    setenv(platform::kPrinterDirEnv, printer_dir_.c_str(), 1);
    app_ = app::api::NewApp({.listen = "127.0.0.1:0"});
    server_ = std::make_unique<app::api::HttpServer>(app_->Handler());
    // Port 0 lets the system choose a free port, which Port() then reports. Listening comes before
    // the thread starts, so a request posted at once finds the port open.
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The order matters: Shutdown lets Serve return so that the join can end, and only then is the
  // App released, when no request can be running in its handler.
  void TearDown() override {
    server_->Shutdown();
    serve_.join();
    app_.reset();
    unsetenv(platform::kPrinterDirEnv);
    platform::SetClock(previous_clock_);
    app::hw::ResetKioskStateForTest();
    std::filesystem::remove_all(printer_dir_);
  }
  Reply Post(const ordered_json& body) { return PostRaw(server_->Port(), body.dump()); }
  Reply Service(const std::string& name, const ordered_json& params = ordered_json::object()) {
    return Post({{"service_name", name}, {"service_params", params}});
  }
  // Reads one print job back as raw bytes: Job(1) is /job-000001.prn in the printer folder. A
  // missing file gives an empty string.
  std::string Job(int n) {
    char file[32];
    std::snprintf(file, sizeof file, "/job-%06d.prn", n);
    std::ifstream in(printer_dir_ + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::shared_ptr<platform::Clock> previous_clock_;
  std::string printer_dir_;
  std::shared_ptr<app::api::App> app_;
  std::unique_ptr<app::api::HttpServer> server_;
  std::thread serve_;
};

TEST_F(KioskApiTest, EnvelopeAndUnlistedService) {
  Reply bad = PostRaw(server_->Port(), "not json");
  EXPECT_EQ(bad.status, 200);
  // The default passed to value() is the opposite of the expected answer, so a missing member
  // fails the check too. The other tests do the same.
  EXPECT_EQ(bad.json.value("status", true), false);
  EXPECT_EQ(bad.json["response"]["Exception"].value("ErrorCode", ""), "E016");

  // The listed service is "creator" in lower case, so this also shows that names are matched by
  // case.
  Reply unlisted = Service("Creator");
  EXPECT_EQ(unlisted.status, 200);
  EXPECT_EQ(unlisted.json.value("status", true), false);
  EXPECT_EQ(unlisted.json["response"].value("response_code", ""), "E098");
  EXPECT_EQ(unlisted.json["response"].value("response_msg", ""), "Creator service олдсонгүй");
}

TEST_F(KioskApiTest, StateReads) {
  Reply version = Service("getVersion");
  EXPECT_EQ(version.json.value("status", false), true);
  EXPECT_TRUE(version.json["response"].contains("Version"));
  EXPECT_TRUE(version.json["response"].contains("BuildDate"));

  // The length is stored as the text "4" and has to come back as the number 4.
  app::data::GlCurrentProc().SetPinBuffer("4", "****", "4");
  Reply pin = Service("getPinBuffer");
  EXPECT_EQ(pin.json.value("status", true), false);  // false even with a buffer
  EXPECT_TRUE(pin.json["response"]["buffer_size"].is_number()) << pin.json.dump();
  EXPECT_EQ(pin.json["response"]["buffer_size"], 4);

  Reply removal = Service("getRemoveCardBuffer");
  EXPECT_EQ(removal.json.value("status", false), true);
  EXPECT_EQ(removal.json["response"].value("remove_card", true), false);
}

TEST_F(KioskApiTest, PrintOperation) {
  Reply empty = Service("printOperation", {{"data", ""}});
  EXPECT_EQ(empty.json.value("status", false), true) << empty.json.dump();
  EXPECT_EQ(empty.json["response"].value("response_code", ""), "000");
  // An empty document is still framed by two bytes in front and four behind, 6 in all. The length
  // is given so that the comparison covers exactly these bytes.
  EXPECT_EQ(Job(1), std::string("\x1B\x40\x0A\x1D\x56\x01", 6));

  Reply text = Service(
      "printOperation",
      {{"print_doc",
        {{"doc_name", "receipt"},
         {"lines",
          {{{"line_type", "text"}, {"data", "Hi\n"}}, {{"line_type", "qr"}, {"data", "x"}}}}}}});
  EXPECT_EQ(text.json.value("status", false), true);
  // The same frame around the lines: 2 + 3 for "Hi\n" + 3 for "QR " + 4 = 12 bytes. The data "x"
  // of the qr line does not show up as text in the job.
  EXPECT_EQ(Job(2), std::string("\x1B\x40Hi\nQR \x0A\x1D\x56\x01", 12));

  // A member of the wrong type gets the same code as a body that is no JSON, in the Exception form
  // and not the hardware form used below.
  Reply bad = Service("printOperation", {{"print_doc", {{"lines", "not a list"}}}});
  EXPECT_EQ(bad.json["response"]["Exception"].value("ErrorCode", ""), "E016") << bad.json.dump();

  // No printer: the hardware failure form.
  std::filesystem::remove_all(printer_dir_);
  Reply failed = Service("printOperation", {{"data", ""}});
  EXPECT_EQ(failed.json.value("status", true), false) << failed.json.dump();
  EXPECT_EQ(failed.json["response"].value("response_code", ""), "CONFIG");
  EXPECT_TRUE(failed.json["response"].contains("BuildDate"));
}

TEST_F(KioskApiTest, DispenserStepAgainstTheSimulatedDispenser) {
  std::string error;
  sim::DispenserState state;
  state.sims = {"987906998877665544f3"};
  auto dispenser = sim::DispenserSim::Open(state, &error);
  ASSERT_TRUE(dispenser) << error;
  // The simulator's port path is known only once it is open, so the config is changed after Open
  // and before the request.
  app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
    c.AppSettings.DispenserType = "Creator 571";
    c.AppSettings.DispenserPortNumber = dispenser->port_path();
  });
  Reply r = Service("dispenserGetSimNo");
  EXPECT_FALSE(dispenser->Frames().empty()) << "the dispenser was driven";
  EXPECT_EQ(r.json.value("status", false), true) << r.json.dump();
  EXPECT_EQ(r.json["response"].value("response_code", ""), "000") << r.json.dump();
  EXPECT_EQ(r.json["response"].value("response_msg", ""), "Амжилттай");
  // The short number is the last 10 of the 20 characters: 9879069988 is cut off and 77665544f3
  // stays.
  EXPECT_EQ(r.json["response"].value("sim_no", ""), "77665544f3") << r.json.dump();
  EXPECT_EQ(r.json["response"].value("full_simno", ""), "987906998877665544f3") << r.json.dump();
  EXPECT_FALSE(r.json.contains("msg"));

  // A dispenser that is not there: the hardware failure form after the clean-up.
  app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
    c.AppSettings.DispenserPortNumber = "/dev/no-such-port";
  });
  Reply gone = Service("dispenserGetSimCard");
  EXPECT_EQ(gone.json.value("status", true), false) << gone.json.dump();
  EXPECT_TRUE(gone.json["response"].contains("response_code"));
  EXPECT_TRUE(gone.json["response"].contains("localtime"));
}

// A PIN pad whose serial number query (the card read asks it while it opens the transaction,
// before it drives the reader) looks from another thread whether the card reader is free.
class ReaderProbePed : public sim::FakePed {
 public:
  // Atomic because they are counted on the server's threads and read by the test's thread.
  std::atomic<int> asked{0};
  std::atomic<int> reader_free{0};
  cvnlib::Err GetProductSN(std::string& sn) override {
    ++asked;
    // The try has to come from a thread of its own: the calling thread belongs to the service that
    // should hold the reader, and its own try would say nothing about another request.
    std::thread probe([this] {
      if (app::hw::GlCurrent().TryCardReader()) ++reader_free;
    });
    // Joined before the answer goes back, so the look is finished while the card read is still
    // waiting for the serial number.
    probe.join();
    return FakePed::GetProductSN(sn);
  }
};

TEST_F(KioskApiTest, CreatorHoldsTheReaderForTheWholeService) {
  // No reader on the configured port: the read fails and the clean-up runs, all under one hold.
  app::data::ChangeConfigNoSave(
      [&](app::data::SysConfigData& c) { c.AppSettings.ReaderPortNumber = "/dev/no-such-reader"; });
  auto pad = std::make_unique<ReaderProbePed>();
  // Ownership moves to the device holder in the next line; this plain pointer stays usable for as
  // long as the pad is not replaced.
  ReaderProbePed* probe = pad.get();
  app::hw::GlCurrent().PedDevice().Replace(std::move(pad));
  Reply r = Service("creator", {{"amount", "10"}, {"cv_ref_no", "CV78"}, {"prg_name", ""}});
  EXPECT_EQ(r.json.value("status", true), false) << r.json.dump();
  // Shows that the probe really ran. Without it the zero below would also hold if the serial
  // number had never been asked for.
  EXPECT_GE(probe->asked, 1);
  EXPECT_EQ(probe->reader_free, 0) << "another request could take the reader between the steps";
  // Once the service has ended the reader is free again.
  EXPECT_TRUE(app::hw::GlCurrent().TryCardReader().has_value());
}

TEST_F(KioskApiTest, FailedWalletSaleAnswersTheInternalForm) {
  // Not registered: the operation refuses, and the kiosk reads status_code and msg.code.
  Reply r = Service("trevoMpmSaleQr", {{"amount", "1000"}, {"cv_ref_no", "K1"}, {"prg_name", ""}});
  // This service reports failure through status_code and msg, without the "response" member the
  // other services answer with.
  EXPECT_EQ(r.json.value("status_code", ""), "ng") << r.json.dump();
  EXPECT_FALSE(r.json["msg"].value("code", "").empty());
  EXPECT_FALSE(r.json.contains("response"));
}

TEST_F(KioskApiTest, CreatorReadsASwipedCardAndHandsItBackOnTheNextRead) {
  std::string error;
  sim::CreatorReaderState state;
  sim::SimCard card;
  card.track1 = "B4000123456789012^DOE/JOHN^2512201";
  card.track2 = "4000123456789012=99121010000000";
  // With no chip, the two tracks are all the reader can take from this card.
  card.has_chip = false;
  state.card = card;
  // The card goes in a moment after the reader opens its entry, on the real clock.
  state.insert_after = sim::KMs(300);
  // Replaces the fixture's fake clock, on which waits pass at once and would be over before the
  // card goes in after 300 ms. TearDown still puts the earlier clock back.
  platform::SetClock(nullptr);
  auto reader = sim::CreatorReaderSim::Open(state, &error);
  ASSERT_TRUE(reader) << error;
  app::data::ChangeConfigNoSave(
      [&](app::data::SysConfigData& c) { c.AppSettings.ReaderPortNumber = reader->port_path(); });
  const ordered_json params = {{"amount", "150.5"}, {"cv_ref_no", "CV77"}, {"prg_name", ""}};
  Reply first = Service("creator", params);
  EXPECT_EQ(first.json.value("status", false), true) << first.json.dump();
  EXPECT_EQ(first.json["response"].value("response_code", ""), "000");
  EXPECT_EQ(first.json["response"].value("response_msg", ""), "Карт амжилттай уншлаа");
  // Zero here gives the check at the end its meaning: the one ejection counted there was caused by
  // the second request.
  EXPECT_EQ(reader->State().ejected, 0) << "the card stays in for the next steps";

  // A second read while the card is still in: refused, and the clean-up hands the card back.
  Reply second = Service("creator", params);
  EXPECT_EQ(second.json.value("status", true), false) << second.json.dump();
  EXPECT_EQ(second.json["response"]["Exception"].value("ErrorCode", ""), "E065");
  EXPECT_EQ(reader->State().ejected, 1);
}

}  // namespace
