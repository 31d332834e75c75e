// POST / "cancelOperation": the kiosk clean-up over HTTP with a card left in the simulated
// Creator or Sankyo reader.
#include <deque>

#include "app/devices/kiosk_context.hpp"
#include "app/hw/creator_reader.hpp"
#include "app/hw/sankyo_reader.hpp"
#include "fixture.hpp"
#include "sim/reader_sims.hpp"

namespace indextest {
namespace {

// Posts "cancelOperation" while a simulated reader holds a card, then checks the reply, the
// commands the reader received, its connection and the operation lock. Two fixtures share this
// plan. The Creator one installs a connected reader, marked as holding a card, during SetUp. The
// Sankyo one leaves that to Open, which each test calls before posting, because the eject replies
// are part of the simulator's starting state. Both reset the process-wide kiosk state before and
// after a test, so that no reader or transaction carries over.
class CancelOperationTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // Kiosk state belongs to the process, so what an earlier test left there has to go before this
    // reader is installed.
    app::hw::ResetKioskStateForTest();
    std::string error;
    sim::CreatorReaderState st;
    st.position = 'J';
    st.card = sim::SimCard{};
    reader_sim_ = sim::CreatorReaderSim::Open(st, &error);
    ASSERT_TRUE(reader_sim_) << error;
    // Changes the configuration in memory only. The port is known only once the simulator is open,
    // so this step cannot come earlier.
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.AppSettings.ReaderType = "Creator";
      c.AppSettings.ReaderPortNumber = reader_sim_->port_path();
      c.AppSettings.PEDType = "IM300x";  // no PIN pad in the slot
    });
    auto reader = std::make_unique<app::hw::CreatorReader>(reader_sim_->port_path());
    // A card read left the card inside and the reader connected.
    ASSERT_FALSE(reader->ConnectCardReader());
    // Set by hand to stand for a finished card read; the Sankyo fixture below leaves this flag
    // alone and so covers the other case.
    reader->IsInserted = true;
    reader_ = reader.get();
    app::hw::GlCurrent().CardReader().Replace(std::move(reader));
  }
  // Undoes SetUp in reverse: the kiosk state is reset while the simulator still exists, then the
  // simulator goes, then the base fixture.
  void TearDown() override {
    app::hw::ResetKioskStateForTest();
    reader_sim_.reset();
    IndexTest::TearDown();
  }
  // Counts the eject commands the simulator received, whether or not they succeeded, by comparing
  // each whole command text with "20".
  int Ejects() {
    int n = 0;
    for (const auto& t : reader_sim_->Texts()) {
      if (std::string(t.begin(), t.end()) == "20") ++n;
    }
    return n;
  }
  std::unique_ptr<sim::CreatorReaderSim> reader_sim_;
  app::hw::CreatorReader* reader_ = nullptr;
};

TEST_F(CancelOperationTest, TheCardIsHandedBackAndTheReaderClosed) {
  // Plants transaction data, so that the empty PAN checked below proves the clean-up wiped it.
  app::hw::GlCurrent().UpdateTxn([](app::hw::KioskTransaction& t) {
    t.CvRefNo = "CV1";
    t.PAN = "4000123456789012";
  });
  auto r = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(r.json["response"]["response_code"], "000");
  EXPECT_EQ(r.json["response"]["response_msg"], "Амжилттай");
  // Exactly one: the card goes out, and the clean-up does not send a second eject for a card that
  // has already left.
  EXPECT_EQ(Ejects(), 1);
  EXPECT_FALSE(app::hw::GlCurrent().CardReader()->IsCardReaderConnect());
  EXPECT_EQ(app::hw::GlCurrent().Txn().PAN, "");
  EXPECT_FALSE(app::data::IsOperationLocked());
  EXPECT_TRUE(env_.LogContains("*** cancelOperation : ")) << LogText();
}

TEST_F(CancelOperationTest, AFailedEjectIsTheDeviceReply) {
  // The fault hits command "20", the same text that Ejects counts, so connecting still works and
  // only the handing back fails.
  sim::CreatorFault f(sim::CreatorFaultKind::ErrorByte, "20", '1');
  f.times = 5;
  reader_sim_->AddFault(f);
  auto r = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], false) << r.body;
  const auto& resp = r.json["response"];
  EXPECT_TRUE(resp.contains("response_code")) << r.body;
  EXPECT_NE(resp["response_code"], "000");
  EXPECT_TRUE(resp.contains("response_msg"));
  EXPECT_TRUE(resp.contains("BuildDate"));
  EXPECT_TRUE(resp.contains("localtime"));
  // A top-level msg belongs to the lock refusal's shape; a device failure has to stay inside
  // response.
  EXPECT_FALSE(r.json.contains("msg"));
  EXPECT_FALSE(app::data::IsOperationLocked());
  // A failed eject must not cut the clean-up short: the connection is closed and the lock freed
  // all the same.
  EXPECT_FALSE(app::hw::GlCurrent().CardReader()->IsCardReaderConnect());
  // The next request is served.
  auto next = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}});
  // Only the HTTP status is checked, which leaves open whether the second clean-up manages to
  // eject the card.
  EXPECT_EQ(next.status, 200);
}

}  // namespace
}  // namespace indextest

namespace indextest {
namespace {

// The same clean-up with a Sankyo reader that holds a card from before (not flagged as inserted):
// its card check hands the card back itself, and a refused eject is the reply.
class SankyoCancelTest : public IndexTest {
 protected:
  // Sets the reader type but no port and no reader: both come from Open.
  void SetUp() override {
    IndexTest::SetUp();
    app::hw::ResetKioskStateForTest();
    app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
      c.AppSettings.ReaderType = "Sankyo";
      c.AppSettings.PEDType = "IM300x";  // no PIN pad in the slot
    });
  }
  void TearDown() override {
    app::hw::ResetKioskStateForTest();
    reader_sim_.reset();
    IndexTest::TearDown();
  }
  // Starts the simulator with a card inside and installs the reader. With an empty queue the
  // simulator answers the eject command "C30" in its own way; otherwise the given texts are its
  // replies to it.
  void Open(std::deque<std::string> ejectReplies) {
    sim::SankyoReaderState st;
    st.card = 2;
    st.data = sim::SimCard{};
    if (!ejectReplies.empty()) st.replies["C30"] = std::move(ejectReplies);
    std::string error;
    reader_sim_ = sim::SankyoReaderSim::Open(st, &error);
    ASSERT_TRUE(reader_sim_) << error;
    app::data::ChangeConfigNoSave([&](app::data::SysConfigData& c) {
      c.AppSettings.ReaderPortNumber = reader_sim_->port_path();
    });
    // This reader is built without a port argument, unlike the Creator one, so the port is put
    // into the configuration first.
    app::hw::GlCurrent().CardReader().Replace(std::make_unique<app::hw::Sankyo>());
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& t : reader_sim_->Texts()) out.emplace_back(t.begin(), t.end());
    return out;
  }
  std::unique_ptr<sim::SankyoReaderSim> reader_sim_;
};

TEST_F(SankyoCancelTest, TheCardLeftInsideIsHandedBack) {
  Open({});
  auto r = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], true) << r.body;
  EXPECT_EQ(r.json["response"]["response_code"], "000") << r.body;
  // The full list is compared, so order and number both count: C30 is sent once, and C50 follows
  // only after it.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"C10", "C30", "C50"}));
  EXPECT_EQ(reader_sim_->State().ejects, 1);
}

TEST_F(SankyoCancelTest, ARefusedEjectIsTheDeviceReply) {
  Open({"N3010"});
  auto r = Post("cancelOperation", {{"cv_ref_no", kCvRefNo}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], false) << r.body;
  const auto& resp = r.json["response"];
  ASSERT_TRUE(resp.contains("response_code")) << r.body;
  EXPECT_NE(resp["response_code"], "000") << r.body;
  // The device's own reply text has to appear in the message, so the till can see what the reader
  // answered.
  EXPECT_NE(resp.value("response_msg", "").find("N3010"), std::string::npos) << r.body;
  // Compared with the good case, C50 is missing: the sequence stops at the refused eject and does
  // not repeat it.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"C10", "C30"}));
  EXPECT_FALSE(app::hw::GlCurrent().CardReader()->IsCardReaderConnect());
  EXPECT_FALSE(app::data::IsOperationLocked());
}

}  // namespace
}  // namespace indextest
