// The maintenance PIN: the answer a technician gives to the challenge number the web page
// shows. The answer is a keyed function of the challenge, so knowing earlier answers does not
// tell the next one: the first 4 bytes of HMAC-SHA256(secret, the challenge as decimal text),
// read as a big-endian number, modulo 10000, written with four digits.
#pragma once

#include <string>
#include <string_view>

namespace app::crypto {

std::string MaintenancePinAnswer(std::string_view secret, int challenge);

// The secret of the prepared key material (kSecretMaintenancePin); `isTest` tells whether it
// is the published TEST value.
std::string MaintenancePinSecret(bool* isTest = nullptr);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace app::crypto
