// One table over every terminal operation: the rows as the operations' tables give them
// (command, label, dialogue, time-out, result form, message key, registered gate), and each
// operation run against the simulated terminal and host to show it lives up to its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/operation/card_first.hpp"
#include "app/operation/kiosk_split.hpp"
#include "app/operation/link_maintenance.hpp"
#include "app/operation/transactions.hpp"
#include "app/operation/wallet_terminal.hpp"
#include "fixture.hpp"

namespace optest {
namespace {

namespace op = app::operation;
using op::Dialogue;
using op::LabelFrom;
using op::RetFrom;
using Err = cvnlib::Err;

// One-letter names keep each row of the table on a single line. They stand for the enum values
// themselves, so the tests compare them directly with what a spec or a logged dialogue holds.
constexpr auto M = Dialogue::Multi;
constexpr auto S = Dialogue::Single;
constexpr auto X = Dialogue::Exchange;
constexpr auto N = Dialogue::None;
constexpr auto Out = RetFrom::Outside;
constexpr auto All = RetFrom::All;
constexpr auto Own = RetFrom::Own;
constexpr auto Empty = RetFrom::Empty;

// The label that the run below hands to operations that take one, and the current operation's
// name it starts them under.
constexpr const char* kCallerLabel = "CALLER";
// Differs from kCallerLabel on purpose: a row that takes its label from the wrong source then
// fails the label check. ReadBonusCardTransaction and SettlementTransaction are expected to run
// under "doService".
constexpr const char* kCurrentOperation = "doService";
// Handed to PingTransaction and PosStatusCheck, whose rows carry time-out 0. It differs from every
// time-out in the table, so a dialogue that logs 10 seconds can only have got it from the caller.
constexpr auto kCallerTimeout = std::chrono::seconds(10);

// The expected values for one operation, filled by position, so a new field must go into every row
// in the same place. The name is the key both for op::SpecOf and for Invokers(), and both throw on
// a name they don't know.
struct Row {
  const char* name;
  // -1 marks an operation that holds no dialogue with the terminal. The number is no unique key:
  // 0x86 serves both ReadNFCCardTransaction and VykPrintTransaction, which is why rows are found
  // by name.
  int command;
  const char* label;  // "<caller>", "<operation>", or the label (the caller-suffix rows: the
                      // label the caller's "CALLER" gives)
  Dialogue kind;
  int timeout;  // 0: the caller's
  // Chooses the result checks in the run. Outside and All expect a filled Ret, which holds
  // "version" only for All; Empty expects status "ok" with nothing in Ret; Own leaves the result
  // unchecked, because those operations report in their own way.
  RetFrom ret;
  // Empty when the terminal's own text is to be kept. A key given here need not exist in the
  // message map; the run looks it up first and expects the terminal's text when it is absent.
  const char* msgKey;
  // True when the operation must refuse to run on an unregistered bridge. The gate test walks
  // exactly these rows and skips the others.
  bool registered;
};

// clang-format off
const Row kRows[] = {
    {"SaleTransaction",              0x01, "SALE",                M, 120, Out,   "",                  true},
    {"CashSaleTransaction",          0x03, "CASHSALE",            M, 80,  Out,   "",                  true},
    {"VoidTransaction",              0x06, "VOID",                M, 80,  Out,   "VOID-000",          true},
    {"ReadNFCCardTransaction",       0x86, "<caller>",            S, 80,  All,   "",                  true},
    {"ReadBonusCardTransaction",     0x85, "<operation>",         S, 80,  All,   "",                  true},
    {"SettlementTransaction",        0x10, "<operation>",         M, 80,  Out,   "",                  true},
    {"SettlementPrintTransaction",   0x11, "SETTLEMENTPRINT",     M, 80,  Out,   "",                  true},
    {"SaleConfirmTransactionOld",    0x60, "STEP4",               M, 80,  Out,   "STEP4-000",         true},
    {"SaleConfirmTransaction",       0x60, "SALE",                M, 80,  Out,   "SALE-000",          true},
    {"GetLastTransaction",           0x20, "GETLASTTXN",          M, 80,  Out,   "",                  true},
    {"GetTerminalInfo",              -1,   "",                    N, 0,   Own,   "",                  true},
    {"GetCitizenIdentityCard",       0x87, "READIV",              M, 80,  All,   "",                  true},
    {"CustomerCardReadTransaction",  0x79, "CUSTOMER_CARD_READ",  M, 80,  Out,   "",                  true},
    {"FeedbackTransaction",          -1,   "",                    N, 0,   Own,   "",                  false},
    {"InsertCardTxn",                0x74, "INSERTCARD",          M, 30,  Out,   "",                  true},
    {"InsertPinTxn",                 0x75, "SALE",                M, 120, Out,   "SALE-000",          true},
    {"PreAuthTransaction",           0x30, "PREAUTH",             M, 120, Out,   "PREAUTH-000",       true},
    {"PreAuthCompTransaction",       0x31, "PRE_COMPLETE",        M, 120, Out,   "PRE_COMPLETE-000",  true},
    {"PreAuthDirectCompTransaction", 0x33, "PREAUTH_DIRECT_COMP", M, 120, Out,   "PREAUTH_DIRECT_COMP-000", true},
    {"PreAuthCancelTransaction",     0x32, "PRE_CANCEL",          M, 120, All,   "PRE_CANCEL-000",    true},
    {"TrevoMpmSaleQrTransaction",    0x51, "MPM-QR",              M, 80,  Out,   "MPM-QR-000",        true},
    {"TrevoMpmSaleTransaction",      0x52, "SALE",                M, 80,  Out,   "",                  true},
    {"TxnTrevoInquiryByteData",      0x55, "INQUIRY",             M, 80,  Out,   "",                  true},
    {"TrevoMpmVoidQrTransaction",    0x53, "VOID",                M, 80,  Out,   "VOID-000",          true},
    {"TrevoMpmVoidTransaction",      0x54, "VOID",                M, 80,  Out,   "VOID-000",          true},
    {"TrevoCpmSaleTransaction",      0x56, "CPM_SALE",            M, 40,  Out,   "CPM_SALE-000",      true},
    {"QuondaBalanceTransaction",     0x76, "QUONDA_BALANCE",      M, 80,  Out,   "",                  true},
    {"QuondaChargeTransaction",      0x77, "QUONDA_CHARGE",       M, 80,  Out,   "",                  true},
    {"QuondaCancelTransaction",      0x78, "QUONDA_CANCEL",       M, 80,  Out,   "",                  true},
    {"VykPingTransaction",           0x57, "VYK_PING",            M, 40,  Out,   "VYK_PING-000",      false},
    {"VykParamsTransaction",         0x58, "VYK_PARAMS",          M, 40,  Out,   "VYK_PARAMS-000",    false},
    {"VykSendTransaction",           0x59, "VYK_SEND",            M, 40,  Out,   "VYK_SEND-000",      false},
    {"VykInitTransaction",           0x84, "VYK_INIT",            M, 40,  Out,   "VYK_INIT-000",      false},
    {"VykGetInfoTransaction",        0x90, "VYK_GET_DATA",        M, 40,  Out,   "VYK_GET_DATA-000",  false},
    {"VykPrintTransaction",          0x86, "VYK_Print",           M, 40,  Out,   "VYK_Print-000",     false},
    {"ThreeStepInsertCard",          0x64, "TXNPROCESS",          M, 30,  Out,   "",                  true},
    {"ThreeStepInsertPin",           0x65, "TXNPROCESS",          M, 30,  Out,   "",                  true},
    {"TreeStepProcessTransaction",   0x66, "TXNPROCESS",          M, 30,  Out,   "",                  true},
    {"TreeStepCancelTxn",            0x67, "TXNPROCESS",          M, 30,  Out,   "",                  true},
    {"PingTransaction",              0x70, "CALLER-PING",         X, 0,   Own,   "",                  false},
    {"PosStatusCheck",               0x17, "<caller>",            X, 0,   Own,   "",                  false},
    {"SerialOpenAndPingCheckSerial", 0x70, "CALLER-PING",         X, 3,   Own,   "",                  false},
    {"EchoTestTransaction",          0x80, "ECHO",                M, 40,  Out,   "",                  false},
    {"EchoTestOtherTransaction",     0x80, "ECHO",                M, 40,  Out,   "",                  false},
    {"WorkingKeyTransaction",        0x81, "SKEY",                M, 40,  Out,   "",                  false},
    {"WorkingKeyOtherTransaction",   0x81, "SKEY",                M, 40,  Out,   "",                  false},
    {"SetMasterKey",                 0x88, "CALLER-MASTERKEY",    M, 80,  Out,   "",                  false},
    {"Reboot",                       0x82, "CALLER-REBOOT",       S, 5,   Empty, "",                  false},
};
// clang-format on

std::string ExpectedLabel(const Row& row) {
  // The string_view makes this a comparison of text; comparing two const char* would compare
  // addresses. "<caller>" gives "CALLER", "<operation>" gives "doService", and a full label such
  // as "CALLER-PING" falls through and is returned as written.
  if (std::string_view(row.label) == "<caller>") return kCallerLabel;
  if (std::string_view(row.label) == "<operation>") return kCurrentOperation;
  return row.label;
}

// Compares the specs alone, with no terminal or host, so a wrong row shows up here before the
// slower runs below depend on it.
TEST(OperationTable, EveryRowIsAsTheOperationsTablesSay) {
  // The loop walks only kRows, so an operation added to the table without a row here would go
  // unseen but for this count. The opposite case, a row without an operation, makes SpecOf throw.
  ASSERT_EQ(op::OperationTable().size(), std::size(kRows));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const op::OperationSpec& spec = op::SpecOf(row.name);
    EXPECT_EQ(spec.Command, row.command);
    // Both possible sources are passed for every row, and the result shows which one the spec
    // uses: ReadNFCCardTransaction gives "CALLER", SettlementTransaction "doService", and
    // SaleTransaction ignores both and gives "SALE".
    EXPECT_EQ(op::LabelOf(spec, kCallerLabel, kCurrentOperation), ExpectedLabel(row));
    EXPECT_EQ(spec.Kind, row.kind);
    EXPECT_EQ(spec.TimeoutSeconds, row.timeout);
    EXPECT_EQ(spec.Ret, row.ret);
    EXPECT_EQ(spec.MsgKey, row.msgKey);
    EXPECT_EQ(spec.Registered, row.registered);
  }
}

// Covers both ways these labels are asked for: with the spec's own Label as the caller's name, and
// with some other name that has to receive the suffix.
TEST(OperationTable, CallerSuffixRowsKeepTheirOwnLabel) {
  for (const char* name : {"PingTransaction", "SetMasterKey", "Reboot"}) {
    const op::OperationSpec& spec = op::SpecOf(name);
    // Passing the spec's own Label must give it back unchanged, without a second suffix. The
    // operation name is left empty because these rows don't draw on it.
    EXPECT_EQ(op::LabelOf(spec, spec.Label, ""), spec.Label) << name;
  }
  EXPECT_EQ(op::LabelOf(op::SpecOf("PingTransaction"), "INIT", ""), "INIT-PING");
  // An unknown name throws instead of giving a default spec, so a misspelt name can't quietly run
  // with the wrong command or time-out.
  EXPECT_THROW(op::SpecOf("NoSuchTransaction"), std::out_of_range);
}

// Fixture that turns a row into a live run: Invokers() supplies the call, ScriptFor() the
// terminal's side of it, and OnOpenPort() the open port that ping and status rely on.
class OperationRun : public OperationTest {
 protected:
  using Invoke = std::function<Err(OperationRun&, BaseStringResponseJSON&)>;

  // The previous lister is kept because the replacement is installed outside this object and has
  // to be undone in TearDown().
  void SetUp() override {
    OperationTest::SetUp();
    MakeMasterKeys();
    // Port discovery lists only the simulated terminal.
    previous_lister_ =
        op::SetSerialPortLister([this](std::vector<std::string>& ports, std::string&) {
          // The path is asked for at each call, not stored during set-up, and it replaces whatever
          // the vector held. Real ports on the test machine therefore can't be picked up by
          // discovery.
          ports = {terminal().port_path()};
          return true;
        });
  }
  // The lister goes back before the base class tears down. The lambda captured this fixture and
  // calls terminal(), so leaving it installed would let later code call into an object that is
  // gone.
  void TearDown() override {
    op::SetSerialPortLister(previous_lister_);
    OperationTest::TearDown();
  }

  // Ping and status run on the port the caller opened.
  template <class Fn>
  Err OnOpenPort(Fn fn) {
    // An Err that tests true is a failure. If opening fails, fn isn't called and there is nothing
    // to close; once the port is open it is closed whether fn returns an error or not, and fn's
    // result is what the caller gets.
    if (Err err = app::serial::OpenSerialPort("", "TEST")) return err;
    Err err = fn();
    app::serial::CloseSerialPort("TEST");
    return err;
  }

  // Request shared by both sale confirmations. The bill amount equals the amount of its single
  // VatpsData entry, 1500.00, so the total and the list agree.
  static app::data::OperationSaleCompleteReqJSON Complete() {
    app::data::OperationSaleCompleteReqJSON c;
    c.IsVatps = "1";
    c.CvRefNo = kCvRefNo;
    c.TraceNo = "42";
    c.VatpsBillAmount = "1500.00";
    c.VatpsData = {{"1500.00", "LOT1", "DDTD1"}};
    return c;
  }

  // The ordinary sale request with Rrn filled in, used by PreAuthCompTransaction and
  // PreAuthDirectCompTransaction. PreAuthCancelTransaction is called with the plain Sale().
  static OperationSaleReqJSON Completion() {
    OperationSaleReqJSON r = Sale();
    r.Rrn = "123456789012";
    return r;
  }

  // Gives every operation the same call shape, with fixed arguments inside the lambda, so the
  // tests can loop over rows. The map is built once and outlives each fixture; that is why the
  // lambdas capture nothing and receive the current fixture as an argument. A new row needs an
  // entry here, or at() throws.
  static const std::map<std::string, Invoke>& Invokers() {
    using R = BaseStringResponseJSON;
    using T = OperationRun;
    static const std::map<std::string, Invoke> m = {
        {"SaleTransaction", [](T&, R& r) { return op::SaleTransaction(Sale(), r); }},
        {"CashSaleTransaction",
         [](T&, R& r) { return op::CashSaleTransaction(kCvRefNo, {}, {}, r); }},
        {"VoidTransaction",
         [](T&, R& r) { return op::VoidTransaction("42", kCvRefNo, "", "", "", "", r); }},
        {"ReadNFCCardTransaction",
         [](T&, R& r) { return op::ReadNFCCardTransaction(kCallerLabel, "MIFARE", r); }},
        {"ReadBonusCardTransaction",
         [](T&, R& r) { return op::ReadBonusCardTransaction(kCvRefNo, "BONUS", r); }},
        {"SettlementTransaction",
         [](T&, R& r) { return op::SettlementTransaction(kCvRefNo, "ALL", r); }},
        {"SettlementPrintTransaction", [](T&, R& r) { return op::SettlementPrintTransaction(r); }},
        {"SaleConfirmTransactionOld",
         [](T&, R& r) { return op::SaleConfirmTransactionOld(Complete(), r); }},
        {"SaleConfirmTransaction",
         [](T&, R& r) { return op::SaleConfirmTransaction(Complete(), r); }},
        {"GetLastTransaction", [](T&, R& r) { return op::GetLastTransaction(r); }},
        {"GetTerminalInfo", [](T&, R& r) { return op::GetTerminalInfo(r); }},
        {"GetCitizenIdentityCard", [](T&, R& r) { return op::GetCitizenIdentityCard(r); }},
        {"CustomerCardReadTransaction",
         [](T&, R& r) {
           return op::CustomerCardReadTransaction(kCvRefNo, "FFFFFFFFFFFF", "FFFFFFFFFFFF", "1",
                                                  "3B8F", r);
         }},
        {"FeedbackTransaction",
         [](T&, R& r) {
           // This operation fills a smaller response type, so its status is copied across to fit
           // the common shape. The row's form is Own, so the run judges only the returned error.
           app::data::BaseResponseJSON fb;
           Err err = op::FeedbackTransaction("99119911", "fine", fb);
           r.StatusCode = fb.StatusCode;
           return err;
         }},
        {"InsertCardTxn", [](T&, R& r) { return op::InsertCardTxn(Sale(), r); }},
        {"InsertPinTxn", [](T&, R& r) { return op::InsertPinTxn(Sale(), r); }},
        {"PreAuthTransaction", [](T&, R& r) { return op::PreAuthTransaction(Sale(), r); }},
        {"PreAuthCompTransaction",
         [](T&, R& r) { return op::PreAuthCompTransaction(Completion(), r); }},
        {"PreAuthDirectCompTransaction",
         [](T&, R& r) { return op::PreAuthDirectCompTransaction(Completion(), r); }},
        {"PreAuthCancelTransaction",
         [](T&, R& r) { return op::PreAuthCancelTransaction(Sale(), r); }},
        {"TrevoMpmSaleQrTransaction",
         [](T&, R& r) { return op::TrevoMpmSaleQrTransaction(Sale(), r); }},
        {"TrevoMpmSaleTransaction",
         [](T&, R& r) {
           // Works on its own copy of the sale, since this operation is also given QR text, which
           // the QR-creating row before it does without.
           OperationSaleReqJSON s = Sale();
           s.QrData = "0002010102122653";
           return op::TrevoMpmSaleTransaction(s, r);
         }},
        {"TxnTrevoInquiryByteData",
         [](T&, R& r) { return op::TxnTrevoInquiryByteData("QR", kCvRefNo, "PRQ-1", r); }},
        {"TrevoMpmVoidQrTransaction",
         [](T&, R& r) { return op::TrevoMpmVoidQrTransaction("42", kCvRefNo, "", "", "", "", r); }},
        {"TrevoMpmVoidTransaction",
         [](T&, R& r) {
           return op::TrevoMpmVoidTransaction("42", kCvRefNo, "QRDATA", "", "", "", r);
         }},
        {"TrevoCpmSaleTransaction",
         [](T&, R& r) {
           return op::TrevoCpmSaleTransaction("1500.00", kCvRefNo, "TOKEN-1", "INAPP", "", r);
         }},
        {"QuondaBalanceTransaction",
         [](T&, R& r) { return op::QuondaBalanceTransaction(kCvRefNo, r); }},
        {"QuondaChargeTransaction",
         [](T&, R& r) { return op::QuondaChargeTransaction(kCvRefNo, "100.00", r); }},
        {"QuondaCancelTransaction",
         [](T&, R& r) { return op::QuondaCancelTransaction(kCvRefNo, "100.00", r); }},
        {"VykPingTransaction", [](T&, R& r) { return op::VykPingTransaction(r); }},
        {"VykParamsTransaction", [](T&, R& r) { return op::VykParamsTransaction(r); }},
        {"VykSendTransaction", [](T&, R& r) { return op::VykSendTransaction(r); }},
        {"VykInitTransaction", [](T&, R& r) { return op::VykInitTransaction(r); }},
        {"VykGetInfoTransaction", [](T&, R& r) { return op::VykGetInfoTransaction(r); }},
        {"VykPrintTransaction", [](T&, R& r) { return op::VykPrintTransaction(r); }},
        {"ThreeStepInsertCard", [](T&, R& r) { return op::ThreeStepInsertCard(Sale(), r); }},
        {"ThreeStepInsertPin", [](T&, R& r) { return op::ThreeStepInsertPin(Sale(), r); }},
        {"TreeStepProcessTransaction",
         [](T&, R& r) { return op::TreeStepProcessTransaction(Sale(), r); }},
        {"TreeStepCancelTxn", [](T&, R& r) { return op::TreeStepCancelTxn(kCvRefNo, "", r); }},
        {"PingTransaction",
         [](T& t, R&) {
           // Ping answers with a list of data elements instead of the JSON response. The list is
           // dropped here, and the run checks the error, the dialogue and the frame.
           return t.OnOpenPort([] {
             cvnlib::DataElementList reply;
             return op::PingTransaction(kCallerLabel, kCallerTimeout, reply);
           });
         }},
        {"PosStatusCheck",
         [](T& t, R&) {
           // Needs the opened port just as ping does; its label, however, is the caller's name
           // with no suffix.
           return t.OnOpenPort([] {
             cvnlib::DataElementList reply;
             return op::PosStatusCheck(kCallerLabel, kCallerTimeout, reply);
           });
         }},
        {"SerialOpenAndPingCheckSerial",
         [](T& t, R&) {
           // Not wrapped in OnOpenPort(), because this operation is handed the port path and the
           // expected serial number and opens the port itself. It takes no time-out either, so its
           // row states 3 seconds rather than the caller's.
           cvnlib::DataElementList reply;
           return op::SerialOpenAndPingCheckSerial(kCallerLabel, t.terminal().port_path(),
                                                   sim::kTestTerminalSn, reply);
         }},
        {"EchoTestTransaction", [](T&, R& r) { return op::EchoTestTransaction(r); }},
        {"EchoTestOtherTransaction", [](T&, R& r) { return op::EchoTestOtherTransaction(r); }},
        {"WorkingKeyTransaction", [](T&, R& r) { return op::WorkingKeyTransaction(r); }},
        {"WorkingKeyOtherTransaction", [](T&, R& r) { return op::WorkingKeyOtherTransaction(r); }},
        {"SetMasterKey", [](T&, R& r) { return op::SetMasterKey(kCallerLabel, r); }},
        {"Reboot", [](T&, R& r) { return op::Reboot(kCallerLabel, r); }},
    };
    return m;
  }

  // What the terminal does for a row: a multi-step row's terminal also asks for things on the
  // way (PIN buffer, card removal), which only a multi-step dialogue serves.
  sim::Script ScriptFor(const Row& row) {
    // Valid only for rows with a command: -1 would turn into 255. The run keeps to this by calling
    // ScriptFor() only when the command is not negative.
    const auto command = static_cast<uint8_t>(row.command);
    // Every scripted terminal answers with response code "000", which the result checks rely on,
    // and with the test serial number.
    sim::ops::Elements reply = sim::ops::ReplyElements("000", {{"DBA6", sim::kTestTerminalSn}});
    sim::Script s;
    if (std::string_view(row.name) == "EchoTestTransaction") {
      // Only EchoTestTransaction gets this extra exchange. EchoTestOtherTransaction sends the same
      // 0x80 but starts straight with its request, so the choice goes by name and not by command.
      s = sim::ops::PingReply(sim::kTestTerminalSn);  // the configured port's probe
    }
    // Single and Exchange rows get just the one reply, as they would not answer the terminal's
    // requests in between.
    sim::Script main = row.kind == Dialogue::Multi
                           ? sim::ops::WithPinBufferAndCardRemoval(command, reply)
                           : sim::ops::OneReply(command, reply);
    // Appended, not assigned, so the probe's steps stay in front. For EchoTestTransaction the
    // script is the ping reply followed by the 0x80 dialogue; for other rows s is empty before
    // this loop.
    for (auto& step : main.steps) s.steps.push_back(std::move(step));
    return s;
  }

  op::SerialPortLister previous_lister_;
};

// Runs all rows on one fixture, one after another, so each pass must also leave the port closed
// for the next. A failed ASSERT ends the whole test, and the rows after it are not run.
TEST_F(OperationRun, EveryOperationLivesUpToItsRow) {
  DialogueLog log;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Repeated for each row so that every operation begins under "doService", whatever the one
    // before it did to the current record.
    Start(kCurrentOperation);
    // Without this, calls.back() could return the dialogue of an earlier row when the present one
    // logged none.
    log.Clear();
    BaseStringResponseJSON result;
    // Frames pile up over the rows, so the position is noted before the call and this row's frames
    // are found from there on.
    const size_t framesBefore = Frames().size();
    const Invoke& invoke = Invokers().at(row.name);
    Err err;
    // Rows with no command are called directly, with no script, and must leave the dialogue log
    // empty.
    if (row.command < 0) {
      err = invoke(*this, result);
      EXPECT_TRUE(log.Calls().empty());
    } else {
      // Run plays the terminal's script while the operation talks to it, so the lambda's result is
      // the operation's own error.
      err = Run(ScriptFor(row), [&] { return invoke(*this, result); });
    }
    ASSERT_FALSE(err) << err->Error();

    if (row.command >= 0) {
      // The dialogue the row names: command, label, kind and time-out.
      const auto calls = log.Calls();
      ASSERT_FALSE(calls.empty());
      // The last call is taken as the row's own, so a dialogue held earlier in the same operation
      // doesn't disturb the comparison.
      const op::DialogueCall& call = calls.back();
      EXPECT_EQ(call.Command, row.command);
      EXPECT_EQ(call.Label, ExpectedLabel(row));
      EXPECT_EQ(call.Kind, row.kind);
      // Zero means the 10 seconds passed in, as for PingTransaction; SerialOpenAndPingCheckSerial
      // states 3 and is held to 3 seconds.
      const auto timeout = row.timeout == 0 ? kCallerTimeout : std::chrono::seconds(row.timeout);
      EXPECT_EQ(call.Timeout, timeout);
      const auto frames = Frames();
      ASSERT_FALSE(frames.empty());
      // The request is the first frame on the wire (after the echo test's port probe).
      const size_t first =
          framesBefore + (std::string_view(row.name) == "EchoTestTransaction" ? 1 : 0);
      // Guards the index below. With 40 frames before an echo test, first is 41, so at least 42
      // frames must exist.
      ASSERT_GT(frames.size(), first);
      EXPECT_EQ(frames[first].list.EcrCommand, row.command);
    }

    // The result: outside elements or all of them, the success message by its key.
    if (row.ret == RetFrom::Outside || row.ret == RetFrom::All) {
      EXPECT_EQ(result.StatusCode, "ok");
      EXPECT_EQ(result.Ret.at("response_code"), "000");
      // The version element tells the two forms apart: it must be present once for All and be
      // absent for Outside.
      EXPECT_EQ(result.Ret.count("version"), row.ret == RetFrom::All ? 1u : 0u)
          << "D701 is internal";
      // Both parts matter: a row may have no key, or a key the map lacks. VYK_PING-000 is such a
      // key, so that row expects "Approved".
      const bool hasMsg = *row.msgKey != '\0' && app::data::MsgMapHas(row.msgKey);
      if (hasMsg) {
        EXPECT_EQ(result.Ret["response_msg"], app::data::MsgMapText(row.msgKey));
      } else {
        EXPECT_EQ(result.Ret["response_msg"], "Approved") << "the terminal's own D603";
      }
    }
    // Reboot is the row with this form: it succeeds but hands back no elements.
    if (row.ret == RetFrom::Empty) {
      EXPECT_EQ(result.StatusCode, "ok");
      EXPECT_TRUE(result.Ret.empty());
    }
    // Checked for every row, with or without a command, since a port left open would carry over
    // into the next operation.
    EXPECT_FALSE(app::serial::SerialPortIsOpen());
  }
}

// The gated operations are called without Run, so no terminal script is waiting; the refusal has
// to come before any traffic.
TEST_F(OperationRun, UnregisteredBridgeRefusesTheGatedOperationsBeforeAnyFrame) {
  DialogueLog log;
  Unregister();
  for (const Row& row : kRows) {
    // Rows without the gate are skipped, as they would go on to the terminal.
    if (!row.registered) continue;
    SCOPED_TRACE(row.name);
    Start(kCurrentOperation);
    log.Clear();
    BaseStringResponseJSON result;
    Err err = Invokers().at(row.name)(*this, result);
    ASSERT_TRUE(err);
    // One and the same error is expected from every gated row, including GetTerminalInfo, which
    // has no terminal command at all.
    EXPECT_EQ(err->Code, "013");
    EXPECT_EQ(err->Message, "Алдаа: Холболт баталгаажуулах шаардлагатай.");
    EXPECT_EQ(err->Level, "1");
    EXPECT_TRUE(log.Calls().empty());
  }
  // Checked once after the loop, which covers all gated rows together because frames are never
  // cleared in between.
  EXPECT_TRUE(Frames().empty());
  // The gate must decide from what the bridge already knows, without asking the host.
  EXPECT_EQ(host().Count("/v1/health_check"), 0u);
}

// The loyalty scheme has no gate: on an unregistered bridge it still talks to the terminal.
TEST_F(OperationRun, LoyaltySchemeRunsOnAnUnregisteredBridge) {
  Unregister();
  BaseStringResponseJSON result;
  // One plain reply is enough although the row is Multi: the PIN buffer and card removal in
  // ScriptFor() are requests such a dialogue can serve, not ones it needs.
  Err err = Run(sim::ops::OneReply(0x57, sim::ops::ReplyElements()),
                [&] { return op::VykPingTransaction(result); });
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  EXPECT_EQ(result.Ret.at("response_msg"), "Approved") << "VYK_PING-000 is no key of the table";
}

}  // namespace
}  // namespace optest
