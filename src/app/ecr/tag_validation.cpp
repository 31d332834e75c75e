/*
 * Checks request values against the tag table and encodes text into bytes for terminal requests.
 * CleanTags picks the number or the text rules from each row's data type and returns at the first
 * refusal, which Refuse logs with card numbers and secrets masked. DecodeHex and BcdFromUint stand
 * apart from these checks: neither returns an error, so bad input shows only as a shorter or zero
 * result.
 */
#include "app/ecr/tag_validation.hpp"


#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"
#include "cvnlib/tag_table.hpp"

namespace app::ecr {

namespace {

constexpr std::string_view kLenVariable = "n";
constexpr std::string_view kTagPan = "DB02";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A row's Len as a number; text that is no integer counts as 0.
long long LenAsNumber(std::string_view len) {
  return cvnlib::ParseWhole<long long>(len).value_or(0);
}

bool IsPlainText(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// The value as it may appear in a log line: card numbers masked, secrets starred.
std::string ShownValue(std::string_view tag, std::string_view value) {
  if (tag == kTagPan) return cvnlib::MaskPan(value);
  if (cvnlib::IsSecretTag(tag)) return cvnlib::MaskValue(value);
  return std::string(value);
}

cvnlib::Err Refuse(std::string_view text_format, const cvnlib::TagDef& row, std::string_view tag,
                   std::string_view value, bool number_complaint = false) {
  // The returned error carries only the rule's text with the tag's name; the value goes to the log
  // alone, in the form ShownValue gives it.
  const std::string text = cvnlib::Format(text_format, row.Name);
  const std::string shown = ShownValue(tag, value);
  if (number_complaint) {
    // The reader's complaint quotes the value: it is shown masked as well.
    cvnlib::LOGError("%s (key: %s, value : %s)\nError : %s", text, tag, shown,
                     cvnlib::Format("parsing %q: invalid syntax", shown));
  } else {
    cvnlib::LOGError("%s (key: %s, value : %s)", text, tag, shown);
  }
  return cvnlib::NewErrByCode("002", text);
}

cvnlib::Err CheckNumber(const cvnlib::TagDef& row, std::string_view tag, std::string_view value) {
  // Tested ahead of the parse so that a comma gets its own text and not the general complaint
  // about a bad number.
  if (value.find(',') != std::string_view::npos) return Refuse(kTextComma, row, tag, value);
  const auto number = cvnlib::Decimal::Parse(value);
  if (!number) return Refuse(kTextNumber, row, tag, value, true);
  if (number->IsNegative()) return Refuse(kTextNegative, row, tag, value);
  if (row.Len != kLenVariable) {
    std::string without_points;
    for (char c : value)
      if (c != '.') without_points += c;
    // Each unit of Len allows two characters, the points not counted. With Len "3" the limit is
    // six: "1234.56" has six and passes, "12345.67" has seven and is refused.
    if (static_cast<long long>(without_points.size()) > 2 * LenAsNumber(row.Len))
      return Refuse(kTextTooLong, row, tag, value);
  }
  return {};
}

cvnlib::Err CheckText(const cvnlib::TagDef& row, std::string_view tag, std::string_view value) {
  if (!IsPlainText(value)) return Refuse(kTextSpecialChar, row, tag, value);
  // The value is plain ASCII by this point, so its byte count equals its character count. An empty
  // value passes both checks.
  if (row.Len != kLenVariable && static_cast<long long>(value.size()) > LenAsNumber(row.Len))
    return Refuse(kTextTooLong, row, tag, value);
  return {};
}

}  // namespace

cvnlib::Err CleanTags(const std::map<std::string, std::string>& values) {
  // The map is ordered by tag, so with several bad values the error is about the lowest tag.
  for (const auto& [tag, value] : values) {
    const cvnlib::TagDef& row = cvnlib::LookupTagDef(tag);
    const bool numeric = row.DataType == "BCD" || row.DataType == "NBCD";
    if (auto err = numeric ? CheckNumber(row, tag, value) : CheckText(row, tag, value)) return err;
  }
  return {};
}

cvnlib::Bytes DecodeHex(std::string_view text) {
  cvnlib::Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // "0A1B2" gives the bytes 0A 1B and leaves i at 4 of 5, which triggers the log line below.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexNibble(text[i]);
    const int lo = HexNibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // The text may be a key component: the line names only where decoding stopped.
  if (i != text.size()) cvnlib::LOGDebug("DecodeHex stopped at character %d of %d", i, text.size());
  return out;
}

cvnlib::Bytes BcdFromUint(std::string_view text, int n, bool times100) {
  cvnlib::Bytes out(n > 0 ? static_cast<size_t>(n) : 0, 0);
  cvnlib::Decimal value = cvnlib::Decimal::ParseOrZero(text);
  if (times100) value = value.Times100();
  if (value.IsNegative() || out.empty()) return out;
  // The whole part as digits, so that no size of number loses its low digits.
  std::string digits = value.String();
  digits = digits.substr(0, digits.find('.'));
  size_t pos = out.size();
  // Fills the bytes from the right, two digits at a time. "12345" in three bytes becomes 01 23 45,
  // the lone leading digit getting a zero before it; in two bytes it becomes 23 45 and the leading
  // 1 is dropped.
  for (size_t end = digits.size(); end > 0 && pos > 0; end = end >= 2 ? end - 2 : 0) {
    const int units = digits[end - 1] - '0';
    const int tens = end >= 2 ? digits[end - 2] - '0' : 0;
    out[--pos] = static_cast<uint8_t>(tens << 4 | units);
  }
  return out;
}

}  // namespace app::ecr
