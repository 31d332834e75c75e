// Offline data authentication of a chip card whose records have been read: the issuer key
// recovered from its certificate under a CA key, static data authentication (SDA) and dynamic
// data authentication (DDA) with INTERNAL AUTHENTICATE. A failure never stops the read: the
// caller sets the TVR bit and logs.
#pragma once

#include "app/emv/emv_ca_keys.hpp"
#include "app/emv/emv_txn.hpp"

namespace app::hw::emv {

// The issuer's public key from 90, 92 and 9F32 under the CA key named by 84 and 8F.
[[nodiscard]] cvnlib::Err RetrieveIssuerPublicKey(const EmvTransaction& t, PublicKey& issuer);

// True when the signed static data (93) checks out; writes 9F45 into TermData on the way.
bool AuthenticateSda(EmvSession& s, cvnlib::Err& err);
// True when the ICC certificate checks out and the card signs the DDOL data with its key.
bool AuthenticateDda(EmvSession& s, cvnlib::Err& err);

}  // namespace app::hw::emv
