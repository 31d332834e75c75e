// The ZT598 encrypting PIN pad's link: the frame (STX 00 SEQ LEN DATA ETX CRC-16/ARC), the
// field layouts of every command in both directions, and the parsing of fields. The driver in
// zt598.hpp carries the exchanges over a serial port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::hw::zt598 {

using cvnlib::Bytes;

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
// STX, 00, sequence, LEN (2), ETX and the CRC (2) around DATA.
inline constexpr size_t kFrameOverhead = 8;
// The longest DATA a frame can say it carries.
inline constexpr size_t kMaxData = 0xFFFF;

// Directions of the layouts, as the trace shows them.
inline constexpr std::string_view kSent = ">>>";
inline constexpr std::string_view kReceived = "<<<";

// One field of a command or reply layout. Size -1 takes the rest of the data.
struct FieldDef {
  std::string_view Format;  // "BYTE", "WORD", "BWORD", "DWORD", "LONG" or "ASCIIZ"
  std::string_view Name;
  int Size;
};

// One parsed field.
struct FieldValue {
  std::string Name;
  std::string Format;
  int Size = 0;  // the bytes actually taken
  Bytes RawData;
  std::string Value;  // text rendering; empty with HasError
  bool HasError = false;
};
using Fields = std::vector<FieldValue>;

// The trace switch of the PIN pad drivers (off; tests turn it on to see what it would show).
bool PedDebug();
void SetPedDebug(bool on);

// Overwrite key, PIN and password material (spare capacity too) and empty the buffer; the
// writes cannot be dropped by the compiler. The PIN pad drivers wipe every copy they make.
void Wipe(Bytes& b);
void Wipe(std::string& s);
void Wipe(Fields& fields);  // the bytes and the text of every field

// A double-length key as K1 K2 K1 from its first 16 bytes (it must hold 16), in one buffer.
Bytes DoubleLengthForm(const Bytes& key);

// Wipes the buffers it names when the scope ends, whichever way it is left.
template <class... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... buffers) : buffers_(buffers...) {}
  ~WipeOnExit() {
    std::apply([](auto&... b) { (Wipe(b), ...); }, buffers_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<T&...> buffers_;
};

// CRC-16/ARC of the bytes.
uint16_t ZTCRCCalc(std::span<const uint8_t> data);

// The frame of one command: DATA is the command code followed by its fields.
Bytes PrepData(uint8_t seq, std::span<const uint8_t> data);

// Whether the trace of a command shows codes and lengths only (key, PIN and password material).
bool IsMaskedCommand(uint8_t code, std::string_view direction);

// The layout of a command ("22") in a direction; the first field alone for a command and
// direction without one.
std::span<const FieldDef> LayoutOf(std::string_view direction, std::string_view code);

// Parses `data` by the definitions, in order. With `log` on, one debug line per field; with
// `masked` on, values are shown as asterisks. Bytes left over are logged by count.
Fields ParseByFormat(std::span<const FieldDef> defs, std::span<const uint8_t> data,
                     std::string_view label, bool log, bool masked = false);

// Picks the layout of a command for a direction and parses the bytes by it, with the trace
// flag the command calls for.
Fields ParseByZTT(std::string_view direction, std::string_view code, std::string_view label,
                  std::span<const uint8_t> data);

// The text of a result code: the table's, else "%s : %s " (label, code).
std::string ShowErrorResult(std::string_view label, uint8_t code);

// The checks of one reply frame against the sequence number the next command will carry.
// `lastCmd` picks the reply layout. Fields come back with a failing result code too.
struct ParsedReply {
  Fields fields;
  cvnlib::Err err;
};
ParsedReply ParseResp(std::span<const uint8_t> reply, uint8_t nextSeq, std::string_view lastCmd,
                      std::string_view label);

// Hex of a byte string as the trace shows it, or "<N bytes>" for a masked command.
std::string TraceBytes(std::span<const uint8_t> data, bool masked);

}  // namespace app::hw::zt598
