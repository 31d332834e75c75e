// The one set of secret terminal tags and JSON keys: every debug dump, request log and host
// trace masks their values through this module, so no key, password, PIN or token is shown.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cvnlib {

// The tag's values are secret ("DBA1", "D604", "E008", ...; upper or lower case).
bool IsSecretTag(std::string_view tag);

// The JSON key's values are secret ("password", "access_token", "comp_1", ...).
bool IsSecretJsonKey(std::string_view key);

// The mask of a secret value: one '*' per byte.
std::string MaskValue(std::string_view value);

// A copy of the JSON with the values under secret keys masked, at any depth (a text value
// becomes stars of its length; any other value becomes "****").
nlohmann::json MaskJson(const nlohmann::json& j);
nlohmann::ordered_json MaskJson(const nlohmann::ordered_json& j);

// A copy of a string map with the values under secret keys masked.
std::map<std::string, std::string> MaskStringMap(const std::map<std::string, std::string>& m);

}  // namespace cvnlib
