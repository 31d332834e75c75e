// Every terminal service of the table over HTTP: its request reaches the terminal under the
// command of its operation and an approved reply comes back as an approved result.
#include "app/operation/transactions.hpp"
#include "fixture.hpp"

namespace indextest {
namespace {

// An extra written as {} is a JSON null, not an empty object; iterating over it gives no elements,
// so such a row sends just the common sale parameters.
struct Row {
  std::string service;
  std::string operation;  // the row of the operation table, for the command
  ordered_json extra;     // parameters besides cv_ref_no, amount and prg_name
};

TEST_F(IndexTest, EveryTerminalServiceReachesItsCommand) {
  // Some services share an operation, such as insertPin with insertPinGs and trevoCpmSale with
  // inappSale. Rows that carry kQrData or kPaymentToken also give the fixture's teardown secrets
  // to look for in the log.
  const std::vector<Row> rows = {
      {"vykInfo", "VykGetInfoTransaction", {}},
      {"vykInit", "VykInitTransaction", {}},
      {"vykPing", "VykPingTransaction", {}},
      {"vykSend", "VykSendTransaction", {}},
      {"vykPrint", "VykPrintTransaction", {}},
      {"vykParams", "VykParamsTransaction", {}},
      {"preauth", "PreAuthTransaction", {}},
      {"preauthcomp", "PreAuthCompTransaction", {{"rrn", "123456789012"}}},
      {"preauthcancel", "PreAuthCancelTransaction", {}},
      {"preauthcompdirect", "PreAuthDirectCompTransaction", {{"rrn", "123456789012"}}},
      {"insertPin", "InsertPinTxn", {}},
      {"insertPinGs", "InsertPinTxn", {}},
      {"insertCard", "InsertCardTxn", {}},
      {"doSaleTransaction", "SaleTransaction", {{"qr_data", kQrData}}},
      {"trevoMpmVoidQr", "TrevoMpmVoidQrTransaction", {{"trace_no", "000042"}}},
      {"trevoMpmVoid", "TrevoMpmVoidTransaction", {{"trace_no", "000042"}}},
      {"voidTransaction", "VoidTransaction", {{"trace_no", "000042"}}},
      {"quondaBalance", "QuondaBalanceTransaction", {}},
      {"quondaCharge", "QuondaChargeTransaction", {}},
      {"quondaCancel", "QuondaCancelTransaction", {}},
      {"customerCardRead", "CustomerCardReadTransaction", {}},
      {"doSettlement", "SettlementTransaction", {}},
      {"getSettlementDetail", "SettlementPrintTransaction", {}},
      {"readBonusCard", "ReadBonusCardTransaction", {{"bonus_card_type", "1"}}},
      {"readCardByNFC", "ReadNFCCardTransaction", {{"nfc_card_type", "1"}}},
      {"getLastTransaction", "GetLastTransaction", {}},
      {"getCitizenIdentityCard", "GetCitizenIdentityCard", {}},
      {"doCashSaleComplete", "CashSaleTransaction", {}},
      {"trevoMpmSaleQr", "TrevoMpmSaleQrTransaction", {{"qr_data", kQrData}}},
      {"trevoInquiry",
       "TxnTrevoInquiryByteData",
       {{"qr_data", kQrData}, {"payment_request_id", "PRQ-9"}}},
      {"trevoCpmSale", "TrevoCpmSaleTransaction", {{"payment_token", kPaymentToken}}},
      {"inappSale",
       "TrevoCpmSaleTransaction",
       {{"payment_token", kPaymentToken},
        {"app_user_id", "U1"},
        {"expire_date", "2027-01-01"},
        {"order_id", "O1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    const int command = app::operation::SpecOf(row.operation).Command;
    // Has to come before the casts to uint8_t: a command of -1 would wrap to 255 and the script
    // would wait for the wrong frame. A failure here ends the whole test, not just this row.
    ASSERT_GE(command, 0);
    ordered_json params = Sale();
    // Copies key by key onto the sale parameters, so cv_ref_no, amount and prg_name stay in every
    // request and an extra of the same name would replace them.
    for (auto it = row.extra.begin(); it != row.extra.end(); ++it) params[it.key()] = it.value();
    auto r = Run(sim::ops::OneReply(static_cast<uint8_t>(command), sim::ops::ReplyElements("000")),
                 row.service, params);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["status"], true) << r.body;
    EXPECT_EQ(r.json["response"].value("response_code", ""), "000") << r.body;
    // Frames add up over the rows, so for the second service of a shared command this already
    // holds from the first. There it is Run, which waits for the script and reports the terminal's
    // failures, that shows the frame arrived.
    EXPECT_EQ(FramesOf(static_cast<uint8_t>(command)) > 0, true);
    // All rows use one bridge, so a lock left behind by one service would still be held when the
    // next is called. Checking inside the loop names the service that kept it.
    EXPECT_FALSE(app::data::IsOperationLocked());
  }
}

}  // namespace
}  // namespace indextest
