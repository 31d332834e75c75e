// The chip commands of the card read, sent through the kiosk's card reader: the raw exchange
// with its reader checks, the 6Cxx and 61xx follow-ups, SELECT, READ RECORD and GET CHALLENGE.
#pragma once

#include <cstdint>

#include "app/devices/device_interfaces.hpp"
#include "app/emv/emv_txn.hpp"

namespace app::hw::emv {

// The most command data one short APDU carries.
inline constexpr size_t kMaxApduData = 255;

// CLA INS P1 P2.
Bytes genCMD(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);

// One exchange: the reader must be connected (EMV "Sankyo Not Connected") with a card inside
// (EMV "Sankyo Cart Not Inserted"); a reader failure is logged and returned. Data over 255
// bytes is refused (EMV "APDU data too long %d") before anything is sent.
[[nodiscard]] cvnlib::Err RawSendAPDU(CardReaderBase* reader, const Bytes& header,
                                      const Bytes& data, uint8_t le, ApduResponse& resp);
// RawSendAPDU, once more with Le = SW2 after 6Cxx, then one GET RESPONSE after 61xx.
[[nodiscard]] cvnlib::Err SendAPDU(CardReaderBase* reader, const Bytes& header, const Bytes& data,
                                   uint8_t le, ApduResponse& resp);

// SELECT by name; the FCI on 9000, else APDU "Select Application Fail %s".
[[nodiscard]] cvnlib::Err SelectApplication(CardReaderBase* reader, const Bytes& aid, bool first,
                                            Bytes& fci);
// READ RECORD of one record; its bytes on 9000, else EMV "Read record %s".
[[nodiscard]] cvnlib::Err ReadRecord(CardReaderBase* reader, uint8_t sfi, uint8_t record,
                                     Bytes& data);
// GET CHALLENGE: the card's dynamic number (for 9F4C). It is not merged into the card data.
[[nodiscard]] cvnlib::Err GetICCDynamic(CardReaderBase* reader, Bytes& number);

// The status word as text (GetSwDetail).
std::string SwText(const ApduResponse& r);
inline bool IsOk(const ApduResponse& r) { return r.SW1 == 0x90 && r.SW2 == 0x00; }

}  // namespace app::hw::emv
