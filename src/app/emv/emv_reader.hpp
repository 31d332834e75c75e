// The kiosk's chip read: power the chip, select one of the listed applications, GET PROCESSING
// OPTIONS with the PDOL data, read the records the AFL names, authenticate offline when the AIP
// offers it, and copy the card's name, track 2, application, PAN and expiry into GlCurrent.
#pragma once

#include "app/emv/emv_txn.hpp"

namespace app::hw::emv {

// The whole read through GlCurrent's card reader, under the EMV record's mutex.
[[nodiscard]] cvnlib::Err EmvCardInsertProc();

// The same with the reader and terminal data given (GlCurrent's fields are still written).
[[nodiscard]] cvnlib::Err EmvCardRead(EmvSession& s);

// Selects the first listed application the card answers with FCI and 9000; the DF name (84)
// of its FCI, empty when the FCI has none. Without any: the last SELECT's error.
[[nodiscard]] cvnlib::Err TryListedAID(EmvSession& s, Bytes& dfName);
// Selects the application again, reads the directory records, sends GET PROCESSING OPTIONS and
// reads the AFL's records into CardData and SdaData.
[[nodiscard]] cvnlib::Err ReadDatas(EmvSession& s, const Bytes& aid);

}  // namespace app::hw::emv
