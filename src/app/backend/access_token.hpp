// The OAuth token of the host calls: the stored one while it lives more than 180 s, else a
// refresh or password grant at "/v1/access_token", stored encrypted per terminal (the bridge's
// own or a sub-terminal program's). A refused password grant revokes the bridge's registration,
// or, for a sub-terminal program, only that program's stored token.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>

#include "cvnlib/errors.hpp"

namespace app::backend {

// The stored token; every member left out when empty.
struct TokenDataJSON {
  std::string ExpiresIn;     // expires_in: local "YYYY-MM-DD hh:mm:ss" of the expiry
  std::string AccessToken;   // access_token
  std::string RefreshToken;  // refresh_token
  std::string Scope;         // scope
  std::string TokenType;     // token_type
};
void to_json(nlohmann::ordered_json& j, const TokenDataJSON& v);
void from_json(const nlohmann::ordered_json& j, TokenDataJSON& v);

// A stored token is reused while its expiry lies more than this far ahead.
inline constexpr std::chrono::seconds kTokenReuseMargin{180};

// The bearer token of the current terminal. `force` ignores a stored token and makes a
// password grant. Refreshes are serialised: a caller that waited uses the token just stored.
[[nodiscard]] cvnlib::Err GetAccessToken(
    bool force, std::string& token,
    const std::source_location& where = std::source_location::current());

// The stored form of a token record under the current settings key (tests, registration).
[[nodiscard]] cvnlib::Err EncryptTokenData(const TokenDataJSON& token, std::string& stored);
// The local "YYYY-MM-DD hh:mm:ss" of now plus `ahead`.
std::string LocalDateTimeIn(std::chrono::seconds ahead);

}  // namespace app::backend
