// The one set of secret terminal tags and JSON keys: every debug dump, request log and host
// trace masks their values through this module, so no key, password, PIN or token is shown.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvnlib {

// The tag's values are secret ("DBA1", "D604", "E008", ...; upper or lower case).
bool IsSecretTag(std::string_view tag);

// The JSON key's values are secret ("password", "access_token", "comp_1", ...).
bool IsSecretJsonKey(std::string_view key);

// The JSON key holds a whole card number ("pan", "card_no", "giftcard_card_no", ...; compared
// as given, so callers that accept any letter case pass the key in lower case). Logs show such
// a value as MaskPan does; its key is also a secret key, so other dumps show stars.
bool IsCardNumberJsonKey(std::string_view key);

// The tag holds a whole card number (DB02, DD10, D897, DB05, CC1E, C205, C206, CE02): where its
// value is shown at all it is shown as MaskPan shows it.
bool IsCardNumberTag(std::string_view tag);
// The tag holds card data from which a card number can be read (E101 card_data, D879
// bonus_card_data, D89A sectordata): shown as asterisks.
bool IsCardDataTag(std::string_view tag);
// Either of the two.
bool IsCardTag(std::string_view tag);

// The mask of a secret value: one '*' per byte.
std::string MaskValue(std::string_view value);

// A copy of the JSON with the values under secret keys masked, at any depth (a text value
// becomes stars of its length; any other value becomes "****").
nlohmann::json MaskJson(const nlohmann::json& j);
nlohmann::ordered_json MaskJson(const nlohmann::ordered_json& j);

// A copy of the JSON where `replace(key, value)` may give a member's new value (std::nullopt
// keeps the member and walks into it). The walk keeps its own stack, so no nesting runs the
// thread's stack out.
template <class J, class Replace>
J MaskJsonWith(const J& root, Replace&& replace) {
  if (!root.is_structured()) return root;
  struct Level {
    const J* from;
    J* to;
    typename J::const_iterator next;
  };
  J out = root.is_array() ? J::array() : J::object();
  std::vector<Level> stack;
  stack.push_back({&root, &out, root.cbegin()});
  while (!stack.empty()) {
    // Only the innermost level's copy grows, so the outer levels' pointers stay valid.
    Level& top = stack.back();
    if (top.next == top.from->cend()) {
      stack.pop_back();
      continue;
    }
    const auto it = top.next++;
    const J& value = *it;
    J* slot = nullptr;
    if (top.from->is_object()) {
      std::optional<J> replaced = replace(it.key(), value);
      if (replaced) {
        (*top.to)[it.key()] = std::move(*replaced);
        continue;
      }
      slot = &(*top.to)[it.key()];
    } else {
      top.to->push_back(J());
      slot = &top.to->back();
    }
    if (value.is_structured()) {
      *slot = value.is_array() ? J::array() : J::object();
      stack.push_back({&value, slot, value.cbegin()});  // `top` is not used after this
    } else {
      *slot = value;
    }
  }
  return out;
}

// A copy of a string map with the values under secret keys masked.
std::map<std::string, std::string> MaskStringMap(const std::map<std::string, std::string>& m);

}  // namespace cvnlib
