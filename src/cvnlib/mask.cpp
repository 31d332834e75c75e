// The secret tags and JSON keys, and their masks.
#include "cvnlib/mask.hpp"

namespace cvnlib {

bool IsSecretTag(std::string_view) { return false; }
bool IsSecretJsonKey(std::string_view) { return false; }
std::string MaskValue(std::string_view value) { return std::string(value.size(), '*'); }
nlohmann::json MaskJson(const nlohmann::json& j) { return j; }
nlohmann::ordered_json MaskJson(const nlohmann::ordered_json& j) { return j; }
std::map<std::string, std::string> MaskStringMap(const std::map<std::string, std::string>& m) {
  return m;
}

}  // namespace cvnlib
