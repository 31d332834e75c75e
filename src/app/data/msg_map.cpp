// Stub bodies: the real table follows shortly.
#include "app/data/msg_map.hpp"

namespace app::data {
void PrepareMsgMap() {}
void PrepareMsgMapFor(std::string_view) {}
MsgMap BuildMsgMap(std::string_view) { return {}; }
const std::vector<std::string>& MsgMapKeys() {
  static const std::vector<std::string> keys;
  return keys;
}
std::shared_ptr<const MsgMap> GlMsgMap() { return std::make_shared<const MsgMap>(); }
std::string MsgMapText(std::string_view) { return ""; }
std::string MsgMapText(std::string_view, std::string_view) { return ""; }
bool MsgMapHas(std::string_view) { return false; }
}  // namespace app::data
