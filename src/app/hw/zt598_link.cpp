/*
 * Builds command frames for the pad and takes its replies apart; the actual sending and receiving
 * happen in the caller. PrepData wraps command bytes with a sequence number, a length and check
 * bytes. In the other direction ParseResp tests the frame, cuts out the data, has ParseByZTT split
 * it by the command's layout, and turns a non-zero result byte into an error. The layouts are
 * static tables; the only state that changes is the debug switch. Parsed fields can hold key
 * material, so masking limits what reaches the log and the Wipe functions clear the copies.
 */
#include "app/hw/zt598_link.hpp"

#include <openssl/crypto.h>

#include <array>
#include <atomic>

#include "app/crypto/ciphers.hpp"
#include "app/devices/kiosk_tables.hpp"
#include "cvnlib/crc16.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::zt598 {

namespace {

// One switch for the whole process, not per pad; atomic so that it can change while another thread
// is parsing.
std::atomic<bool> g_ped_debug{false};

constexpr const char* kDevice = "DEVICE";

// Layouts without their first field ("CMD" sent, "RespCode" received), by command code.
struct Layout {
  // Compared as text by LayoutOf, so an entry must be spelled exactly as callers write the code.
  std::string_view code;
  std::vector<FieldDef> sent;
  std::vector<FieldDef> received;
};

// Sizes are in bytes; -1 takes everything that is left, so such a field must stand last. The sizes
// fix the offsets: command 22 adds up to 2+1+2+1+1+3+24+4 = 38 bytes here, 39 with the command
// byte, and changing one size shifts each field after it.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"10",
       {{"BYTE", "Switch Mode", 1},
        {"BYTE", "Keyboard Disable Code", 2},
        {"BYTE", "Function Keyboard Disable Code", 2}},
       {}},
      {"11", {}, {{"BYTE", "Bytes Meaningful", 1}, {"BYTE", "GTB", 8}}},
      {"12", {{"BYTE", "Key Table", -1}}, {}},
      {"14",
       {{"BYTE", "Switch Mode", 1},
        {"BYTE", "EPP Key code Table for Natural Mode", 16},
        {"BYTE", "EPP Key code Table for Shift Mode", 16},
        {"BYTE", "Extend Fun-Key code Table for Natural Mode", 16},
        {"BYTE", "Extend Fun-Key code Table for Shift Mode", 16}},
       {}},
      {"15", {{"BYTE", "Control Mode", 1}, {"BYTE", "Control Code", 1}}, {}},
      {"16",
       {},
       {{"BYTE", "Type Of EPP", 1},
        {"WORD", "Number Of DES Key", 2},
        {"WORD", "Number Of RSA Key", 2},
        {"WORD", "Number Of CA", 2},
        {"BYTE", "Crypto Algorithm", 2},
        {"BYTE", "Derivatopm Algorithm", 1},
        {"BYTE", "Presentation Algorithm", 1},
        {"BYTE", "Validation Algorithm", 1},
        {"BYTE", "Pin format", 2},
        {"BYTE", "Key Check Modes", 1},
        {"BYTE", "Use Of DES KEY", 2},
        {"BYTE", "IC Card", 1},
        {"BYTE", "Display", 1},
        {"BYTE", "Number Of Press Key", 1},
        {"ASCIIZ", "HW Version Num", 16},
        {"ASCIIZ", "Product Model", 8},
        {"ASCIIZ", "EPP ID", 8},
        {"BYTE", "Battery State", 1},
        {"BYTE", "Chip ID", 8}}},
      {"19", {{"BYTE", "Install Mode", 1}}, {}},
      {"20",
       {{"WORD", "Key ID", 2}, {"BYTE", "Update Mode", 1}, {"ASCIIZ", "New Password", 16}},
       {}},
      {"22",
       {{"WORD", "Key ID", 2},
        {"BYTE", "Write Mode", 1},
        {"BYTE", "Attribute", 2},
        {"BYTE", "Verify", 1},
        {"BYTE", "Key Check Mode", 1},
        {"BYTE", "Key Check Value", 3},
        {"BYTE", "Plain Key", 24},
        {"BYTE", "Key block MAC", 4}},
       {{"BYTE", "Key Check Value", 3}}},
      {"23",
       {{"WORD", "Key ID 1", 2},
        {"WORD", "Variation Index", 2},
        {"WORD", "Key ID 2", 2},
        {"BYTE", "Write Mode", 1},
        {"BYTE", "Attributes", 2},
        {"BYTE", "Key Check Mode", 1},
        {"BYTE", "KCV Check Mode", 1},
        {"BYTE", "KCV Value", 3},
        {"BYTE", "Ciphertext", 24},
        {"BYTE", "MAC value", 4}},
       {{"BYTE", "KCV Value", 8}}},
      {"24", {{"BYTE", "RANDOM DATA SIZE", 1}}, {{"BYTE", "RANDOM DATA", -1}}},
      {"25",
       {{"WORD", "Key ID", 2},
        {"BYTE", "Mode", 1},
        {"BYTE", "EPP Random", 8},
        {"BYTE", "Host Random", 8},
        {"BYTE", "MAC Data", 4}},
       {{"BYTE", "Host Random", 8}, {"BYTE", "EPP Random", 8}, {"BYTE", "MAC Data", 4}}},
      {"27", {{"WORD", "Key ID to Delete", 2}}, {}},
      {"28",
       {{"WORD", "Key ID", 2}, {"BYTE", "Key Check Mode", 1}, {"BYTE", "Variation Index", 2}},
       {{"BYTE", "Key attr", 2}, {"BYTE", "Key Check value", 3}}},
      {"41",
       {{"WORD", "Key ID", 2},
        {"WORD", "Variation Index", 2},
        {"BYTE", "Encryption Mode", 1},
        {"BYTE", "Pin format", 1},
        {"WORD", "Key ID2", 2},
        {"WORD", "Variation Index2", 2},
        {"BYTE", "Initial Pin Pattern", 8},
        {"BYTE", "Pin offset", 1},
        {"BYTE", "Pin length", 1},
        {"BYTE", "XOR Pinblock pattern", 8},
        {"BYTE", "XOR Pinblock pattern2 ", 8}},
       {{"BYTE", "Encrypted Pin ", 8}}},
      {"46",
       {{"WORD", "Key ID", 2},
        {"WORD", "Variation Index", 2},
        {"WORD", "Key ID2", 2},
        {"BYTE", "IV", 8},
        {"BYTE", "IV Mode", 1},
        {"BYTE", "Des Mode", 1},
        {"BYTE", "Cryption Mode", 1},
        {"BYTE", "Input Data", -1}},
       {{"BYTE", "Output Data", -1}}},
  };
  return layouts;
}

// Every layout with its first field in front, built once.
struct FullLayouts {
  std::vector<std::pair<std::string, std::vector<FieldDef>>> sent, received;
  // The fallback for a code without a layout: only the first byte becomes a field, and
  // ParseByFormat reports the rest as unread.
  std::vector<FieldDef> cmdOnly{{"BYTE", "CMD", 1}};
  std::vector<FieldDef> respOnly{{"BYTE", "RespCode", 1}};
};

// LayoutOf hands out spans into this object, so it must not change once built. As a function-local
// static it is built on first use, and a second thread arriving meanwhile waits for it.
const FullLayouts& Full() {
  static const FullLayouts full = [] {
    FullLayouts f;
    for (const auto& l : Layouts()) {
      std::vector<FieldDef> s{{"BYTE", "CMD", 1}};
      s.insert(s.end(), l.sent.begin(), l.sent.end());
      f.sent.emplace_back(std::string(l.code), std::move(s));
      std::vector<FieldDef> r{{"BYTE", "RespCode", 1}};
      r.insert(r.end(), l.received.begin(), l.received.end());
      f.received.emplace_back(std::string(l.code), std::move(r));
    }
    return f;
  }();
  return full;
}

// Runs from the last byte to the first, so 78 03 gives 0x0378 = 888. No bytes give 0; the result
// has room for four, which is why callers cut the span first.
uint32_t LittleEndian(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

uint32_t BigEndian(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string RenderValue(std::string_view format, std::span<const uint8_t> raw) {
  if (format == "WORD")
    return std::to_string(LittleEndian(raw.first(std::min<size_t>(2, raw.size()))));
  if (format == "BWORD")
    return std::to_string(BigEndian(raw.first(std::min<size_t>(2, raw.size()))));
  if (format == "DWORD" || format == "LONG")
    return std::to_string(LittleEndian(raw.first(std::min<size_t>(4, raw.size()))));
  // Keeps the full field width: zero bytes or padding inside the field stay in the string.
  if (format == "ASCIIZ") return std::string(raw.begin(), raw.end());
  // Built in one piece: a key's hex must leave no partial copies behind.
  return app::crypto::HexEncodeUpper(raw);
}

// The command byte of a code written as two hex digits ("22" -> 0x22).
uint8_t CodeByte(std::string_view code) {
  // Either letter case works, and a character that is not a hex digit counts as 0. For "2A" the
  // steps are 2, then 2 * 16 + 10 = 42 = 0x2A.
  uint8_t b = 0;
  for (char c : code) {
    const int d = c >= '0' && c <= '9'                     ? c - '0'
                  : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                           : 0;
    b = static_cast<uint8_t>(b * 16 + d);
  }
  return b;
}

// Failures found here all carry the same error code, so only the text tells them apart.
cvnlib::Err DeviceError(std::string_view text) { return cvnlib::NewErrByCode(kDevice, text); }

}  // namespace

// Growing to the full capacity first needs no reallocation and brings bytes left over from
// earlier, longer contents into the range that is cleansed. A plain clear() would leave them in
// memory.
void Wipe(Bytes& b) {
  b.resize(b.capacity());
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

void Wipe(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Clears only the contents; the records stay in place with their names, formats, sizes and error
// flags.
void Wipe(Fields& fields) {
  for (FieldValue& f : fields) {
    Wipe(f.RawData);
    Wipe(f.Value);
  }
}

// Turns a 16-byte key made of halves A and B into the 24 bytes A B A. The caller must pass at
// least 16 bytes; anything after the 16th is ignored.
Bytes DoubleLengthForm(const Bytes& key) {
  Bytes k;
  k.reserve(24);  // never outgrown with key bytes in it
  k.assign(key.begin(), key.begin() + 16);
  k.insert(k.end(), key.begin(), key.begin() + 8);
  return k;
}

bool PedDebug() { return g_ped_debug.load(); }
void SetPedDebug(bool on) { g_ped_debug.store(on); }

uint16_t ZTCRCCalc(std::span<const uint8_t> data) {
  return cvnlib::Crc16Arc(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Data beyond kMaxData is dropped without an error, and the length field counts only what is kept.
// That field is two bytes, low byte first, so kMaxData must not exceed 65535. One data byte makes
// a 9-byte frame: five of header, the data, ETX and two check bytes.
Bytes PrepData(uint8_t seq, std::span<const uint8_t> data) {
  const size_t len = std::min(data.size(), kMaxData);
  Bytes f;
  f.reserve(len + kFrameOverhead);
  f.push_back(kStx);
  f.push_back(0x00);
  f.push_back(seq);
  f.push_back(static_cast<uint8_t>(len & 0xFF));
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.insert(f.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
  f.push_back(kEtx);
  // Has to come after ETX is appended, because the check covers everything from STX through ETX.
  // ParseResp computes it over the same range.
  const uint16_t crc = ZTCRCCalc(f);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// Decides whether values may appear in the log. Unlisted codes are shown in clear, so a new
// command that carries keys, PIN data or passwords must be added here.
bool IsMaskedCommand(uint8_t code, std::string_view direction) {
  switch (code) {
    case 0x11:
      return direction == kReceived;
    case 0x12:
    case 0x20:
    case 0x22:
    case 0x23:
    case 0x41:
    case 0x46:
      return true;
    default:
      return false;
  }
}

// Any direction other than kSent is treated as received. The span points into the static tables
// and stays valid for the life of the program.
std::span<const FieldDef> LayoutOf(std::string_view direction, std::string_view code) {
  const FullLayouts& f = Full();
  const bool sent = direction == kSent;
  for (const auto& [c, defs] : sent ? f.sent : f.received)
    if (c == code) return defs;
  return sent ? f.cmdOnly : f.respOnly;
}

// Returns one record per layout entry even when the data runs out, so callers can index by
// position but must look at HasError first. A short field keeps the bytes it got in RawData and
// has an empty Value.
Fields ParseByFormat(std::span<const FieldDef> defs, std::span<const uint8_t> data,
                     std::string_view label, bool log, bool masked) {
  Fields out;
  out.reserve(defs.size());
  size_t offset = 0;
  for (size_t i = 0; i < defs.size(); ++i) {
    const FieldDef& d = defs[i];
    FieldValue v;
    v.Name = std::string(d.Name);
    v.Format = std::string(d.Format);
    // Stays at 0 once offset has passed the end, which keeps the iterators computed from it inside
    // the data.
    const size_t left = offset < data.size() ? data.size() - offset : 0;
    std::string note;
    if (d.Size < 0) {
      v.RawData.assign(data.begin() + static_cast<ptrdiff_t>(data.size() - left), data.end());
      if (left == 0) {
        v.HasError = true;
        note = cvnlib::Format("%d !!! No Data", i);
      }
    } else {
      const size_t take = std::min<size_t>(left, static_cast<size_t>(d.Size));
      auto first = data.begin() + static_cast<ptrdiff_t>(data.size() - left);
      v.RawData.assign(first, first + static_cast<ptrdiff_t>(take));
      if (take < static_cast<size_t>(d.Size)) {
        v.HasError = true;
        note = cvnlib::Format("%d !!! Size Not match  %d != %d Data %02X", i, take, d.Size,
                              masked ? Bytes() : v.RawData);
      }
    }
    v.Size = static_cast<int>(v.RawData.size());
    if (!v.HasError) v.Value = RenderValue(d.Format, v.RawData);
    if (log && cvnlib::LogEnabled(cvnlib::LogLevel::Debug)) {
      std::string shown = v.HasError ? note : v.Value;
      // The row of asterisks is as long as the rendered value, so an 8-byte BYTE field shows 16 of
      // them.
      if (masked && !v.HasError) shown.assign(v.Value.size(), '*');
      cvnlib::LOGDebug("------------ %s %d %s [%d, %d] [%s]", label, i, d.Name, offset, d.Size,
                       shown);
    }
    // Advances by the declared size even when the field came up short. With 3 bytes for fields of
    // 1, 8 and 4, the second gets 2 bytes, offset becomes 9 and the third gets none, so later
    // fields are never filled from the wrong place.
    offset += d.Size < 0 ? v.RawData.size() : static_cast<size_t>(d.Size);
    out.push_back(std::move(v));
  }
  // Does not depend on `log`; for masked commands only the count is written.
  if (offset < data.size()) {
    std::span<const uint8_t> rest = data.subspan(offset);
    cvnlib::LOGDebug("???????????? %s Offset %d UnRead Bytes %d %X", label, offset, rest.size(),
                     masked ? Bytes() : Bytes(rest.begin(), rest.end()));
  }
  return out;
}

Fields ParseByZTT(std::string_view direction, std::string_view code, std::string_view label,
                  std::span<const uint8_t> data) {
  bool log = PedDebug();
  // Replies to 16 and both directions of 41 are logged with the debug switch off, 41 with its
  // values masked. The next line keeps 11 and 24 out of the field log even with it on.
  if ((code == "16" && direction == kReceived) || code == "41") log = true;
  if (code == "11" || code == "24") log = false;
  const bool masked = IsMaskedCommand(CodeByte(code), direction);
  const std::string fullLabel = cvnlib::Format("%s %s", direction, label);
  return ParseByFormat(LayoutOf(direction, code), data, fullLabel, log, masked);
}

// The table is searched by two upper-case hex digits. A code it lacks still gives a usable text,
// made of the label and the code.
std::string ShowErrorResult(std::string_view label, uint8_t code) {
  const std::string hex = cvnlib::Format("%02X", code);
  if (auto text = LookupText(glZT598Results, hex)) {
    if (PedDebug()) cvnlib::LOGDebug("ZTPED[%s] status [%s] : %s", label, hex, *text);
    return std::string(*text);
  }
  if (PedDebug()) cvnlib::LOGDebug("ZTPED[%s] status Not registered [%s]", label, hex);
  return cvnlib::Format("%s : %s ", label, hex);
}

ParsedReply ParseResp(std::span<const uint8_t> reply, uint8_t nextSeq, std::string_view lastCmd,
                      std::string_view label) {
  // Bytes past the end read as 0, so a truncated reply can be tested without a length check at
  // each step.
  auto at = [&](size_t i) -> uint8_t { return i < reply.size() ? reply[i] : 0; };
  if (at(0) != kStx || at(1) != 0x00) return {{}, DeviceError("Protocol Error")};
  // Equality is the refused case: with nextSeq at 7, a reply numbered 7 fails and one numbered 6
  // goes on.
  if (at(2) == nextSeq) return {{}, DeviceError("Seq Problem Error")};
  const size_t len = static_cast<size_t>(at(3)) | (static_cast<size_t>(at(4)) << 8);
  const size_t dataStart = std::min<size_t>(5, reply.size());
  // The pad's length is not taken beyond what arrived. If it says 9 and only 6 bytes follow the
  // header, dataLen is 6, etxAt falls on the end of the reply, and the ETX test below rejects it.
  const size_t dataLen = std::min(len, reply.size() - dataStart);
  std::span<const uint8_t> data = reply.subspan(dataStart, dataLen);
  const size_t etxAt = dataStart + dataLen;
  // A reply without DATA carries no result code: nothing to read it from.
  if (data.empty() || at(etxAt) != kEtx) return {{}, DeviceError("Protocol Error")};
  // Parsed before the result code is looked at, so an error reply returns its fields along with
  // the error. One that holds only the result byte has its remaining fields marked HasError.
  Fields fields = ParseByZTT(kReceived, lastCmd, label, data);
  // The check bytes are read and compared, but a mismatch is only reported: the pads in the
  // field are known to answer with a loose check.
  const uint16_t got = static_cast<uint16_t>(at(etxAt + 1) | (at(etxAt + 2) << 8));
  const uint16_t want = ZTCRCCalc(reply.first(std::min(etxAt + 1, reply.size())));
  // The size test catches missing check bytes, which read as 0 and could otherwise equal a
  // computed value of 0.
  if (got != want || etxAt + 3 > reply.size())
    cvnlib::LOGWarn("ZTPED[%s] reply check bytes do not match (command %s, %d bytes)", label,
                    lastCmd, reply.size());
  if (etxAt + 3 < reply.size())
    cvnlib::LOGDebug("ZTPED[%s] %d reply bytes after the frame not read", label,
                     reply.size() - (etxAt + 3));
  const uint8_t result = data[0];
  if (result == 0x00) return {std::move(fields), std::nullopt};
  const std::string text = ShowErrorResult(label, result);
  if (PedDebug())
    cvnlib::LOGError(
        "ZTPED[%s] Result[%d]: %X %s", label, len,
        IsMaskedCommand(CodeByte(lastCmd), kReceived) ? Bytes() : Bytes(data.begin(), data.end()),
        text);
  return {std::move(fields), DeviceError(cvnlib::Format("ZTPED PB Command %s", text))};
}

// Masked data shows its length only, such as "<39 bytes>" for a full command 22.
std::string TraceBytes(std::span<const uint8_t> data, bool masked) {
  if (masked) return cvnlib::Format("<%d bytes>", data.size());
  return cvnlib::Format("%X", data);
}

}  // namespace app::hw::zt598
