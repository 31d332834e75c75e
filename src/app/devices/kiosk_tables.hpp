// The kiosk devices' fixed text tables, as constant data: the dispenser's, the card readers' and
// the PIN pads' error and result texts and the ZT598 key codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace app::hw {

struct TextRow {
  std::string_view key;
  std::string_view text;
};
struct ByteTextRow {
  uint8_t key;
  std::string_view text;
};
struct KeyCodeRow {
  char key;
  uint8_t code;
};

// Two-character device error code -> text (nine texts are empty).
extern const std::array<TextRow, 36> glCreatorDispenserErrors;
// Byte value (0x00 to 0x07, no 0x03) -> text.
extern const std::array<ByteTextRow, 7> glCreatorReaderErrors;
// Two-character error code ("00" to "69", "73", "B0") -> text.
extern const std::array<TextRow, 72> glSankyoErrors;
// Error code of an 'E' reply, two upper-case hex digits -> text.
extern const std::array<TextRow, 37> glEppErrors;
// Result code, two upper-case hex digits -> text.
extern const std::array<TextRow, 55> glZT598Results;
// Typed character -> the key's position on the 4 by 4 keypad.
extern const std::array<KeyCodeRow, 11> glZT598KeyCodes;

// The text of `key` in a table, none when the table has no row for it.
std::optional<std::string_view> LookupText(std::span<const TextRow> table, std::string_view key);
std::optional<std::string_view> LookupText(std::span<const ByteTextRow> table, uint8_t key);
std::optional<uint8_t> LookupKeyCode(char key);

}  // namespace app::hw
