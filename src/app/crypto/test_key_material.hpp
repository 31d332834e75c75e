// placeholder, replaced by the output of tools/keygen
#pragma once
namespace app::crypto {
inline constexpr const char* kTestTableKeyHex = "";
inline constexpr const char* kTestStoredTableHex = "";
inline constexpr const char* kTestTransportPiecesHex = "";
}  // namespace app::crypto
