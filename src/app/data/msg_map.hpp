// The response-message table GlMsgMap: response codes, and operation labels joined to a code
// ("SALE-000"), to the user's text in Mongolian or English. Each build publishes a whole new
// table in one step; a published table never changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::data {

using MsgMap = std::map<std::string, std::string, std::less<>>;

// Builds the table in the language of the configuration's app_lang ("en" English, anything
// else Mongolian) and publishes it.
void PrepareMsgMap();
// Builds and publishes the table of a language.
void PrepareMsgMapFor(std::string_view appLang);
// The table of a language, without publishing it.
MsgMap BuildMsgMap(std::string_view appLang);
// The 131 keys in the order of the table.
const std::vector<std::string>& MsgMapKeys();

// The published table (never null; empty before the first build).
std::shared_ptr<const MsgMap> GlMsgMap();
// The text of a key, "" when the table has none.
std::string MsgMapText(std::string_view key);
// The text of "<label>-<code>".
std::string MsgMapText(std::string_view label, std::string_view code);
// Whether the table holds the key.
bool MsgMapHas(std::string_view key);

}  // namespace app::data
