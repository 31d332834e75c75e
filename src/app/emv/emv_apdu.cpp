/*
 * Runs single chip commands through a card reader and hands back the card's data or an error. The
 * select, record and challenge functions all go through SendAPDU, which calls RawSendAPDU up to
 * three times, so the response holds only the last exchange. An unfavourable status word is not an
 * error at that level: SendAPDU still returns nullopt, and its callers must test IsOk before they
 * use the data.
 */
#include "app/emv/emv_apdu.hpp"

#include "app/emv/emv_trace.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::emv {
namespace {

constexpr uint8_t kSwWrongLe = 0x6C;
constexpr uint8_t kSwMoreData = 0x61;

void TraceAnswer(const ApduResponse& r) {
  if constexpr (kApduTrace) {
    if (r.Data.empty()) {
      cvnlib::LOGDebug("ResultSW12 %s", SwText(r));
      return;
    }
    // Card answers carry the PAN and track data: the trace shows them element by element,
    // masked.
    std::string shown;
    const TlvMap m = TlvParse(r.Data);
    for (const auto& e : m.entries()) {
      // The value of a constructed element contains other elements whole, so printing it would
      // bypass the masking TraceValue applies by key.
      if (e.Constructed) continue;
      const std::string key = m.KeyOf(e);
      shown += key + "=" + TraceValue(key, m.ValueOf(e)) + " ";
    }
    cvnlib::LOGDebug("Resp: %s, ResultSW12 %s", shown, SwText(r));
  }
}

}  // namespace

Bytes genCMD(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) { return Bytes{cla, ins, p1, p2}; }

std::string SwText(const ApduResponse& r) { return GetSwDetail(r.SW1, r.SW2); }

cvnlib::Err RawSendAPDU(CardReaderBase* reader, const Bytes& header, const Bytes& data, uint8_t le,
                        ApduResponse& resp) {
  // Cleared before the checks, so an early return cannot leave the data of an earlier exchange
  // behind.
  resp = ApduResponse{};
  if (reader == nullptr || !reader->IsCardReaderConnect()) {
    return cvnlib::NewErrByCode("EMV", "Sankyo Not Connected");
  }
  if (!reader->IsCardInserted()) return cvnlib::NewErrByCode("EMV", "Sankyo Cart Not Inserted");
  if (data.size() > kMaxApduData) {
    return cvnlib::NewErrByCode("EMV", "APDU data too long %d", data.size());
  }
  if (auto e = reader->SendAPDU(header, data, le, resp)) {
    cvnlib::LOGDebug("Error Sankyo APDU: %s", ErrorText(*e));
    return e;
  }
  TraceAnswer(resp);
  return std::nullopt;
}

cvnlib::Err SendAPDU(CardReaderBase* reader, const Bytes& header, const Bytes& data, uint8_t le,
                     ApduResponse& resp) {
  if (auto e = RawSendAPDU(reader, header, data, le, resp)) return e;
  if (resp.SW1 == kSwWrongLe) {
    const uint8_t exact = resp.SW2;
    if (auto e = RawSendAPDU(reader, header, data, exact, resp)) return e;
  }
  // Tested after the resend, so a 61xx that answers the resend is followed too. After 61 20, GET
  // RESPONSE asks for 0x20 bytes and its answer replaces resp.
  if (resp.SW1 == kSwMoreData) {
    const uint8_t available = resp.SW2;
    if (auto e = RawSendAPDU(reader, genCMD(0x00, 0xC0, 0x00, 0x00), {}, available, resp)) {
      return e;
    }
  }
  return std::nullopt;
}

cvnlib::Err SelectApplication(CardReaderBase* reader, const Bytes& aid, bool first, Bytes& fci) {
  fci.clear();
  ApduResponse r;
  // P2 00 selects the first match of the name and 02 the next one, so a partial AID can step
  // through several applications.
  if (auto e = SendAPDU(reader, genCMD(0x00, 0xA4, 0x04, first ? 0x00 : 0x02), aid, 0x00, r)) {
    return e;
  }
  if (!IsOk(r)) return cvnlib::NewErrByCode("APDU", "Select Application Fail %s", SwText(r));
  fci = std::move(r.Data);
  return std::nullopt;
}

cvnlib::Err ReadRecord(CardReaderBase* reader, uint8_t sfi, uint8_t record, Bytes& data) {
  data.clear();
  ApduResponse r;
  // The SFI fills the upper five bits, and the low bits 100 say that P1 is a record number: SFI 2
  // gives 0x10 | 0x04 = 0x14.
  const uint8_t p2 = static_cast<uint8_t>(sfi << 3 | 0x04);
  if (auto e = SendAPDU(reader, genCMD(0x00, 0xB2, record, p2), {}, 0xFF, r)) return e;
  if (!IsOk(r)) return cvnlib::NewErrByCode("EMV", "Read record %s", SwText(r));
  data = std::move(r.Data);
  return std::nullopt;
}

cvnlib::Err GetICCDynamic(CardReaderBase* reader, Bytes& number) {
  number.clear();
  ApduResponse r;
  if (auto e = SendAPDU(reader, genCMD(0x00, 0x84, 0x00, 0x00), {}, 0x00, r)) {
    return PlainError(ErrorText(*e));
  }
  cvnlib::LOGDebug("ICC Dynamic Result %X", r.Data);
  if (!IsOk(r)) {
    return cvnlib::NewErrByCode("341", "Generate AC Get ICC Dynamic Number  %s", SwText(r));
  }
  number = std::move(r.Data);
  return std::nullopt;
}

}  // namespace app::hw::emv
