/*
 * Turns a format string and a list of typed arguments into text. Sprintf walks the format once,
 * reads each directive into a Spec, takes the next argument and hands both to FormatArg, which
 * picks a formatter by the argument's kind; records and byte lists come back through these
 * formatters for each element. Formatters append to one shared output string, and scalar text
 * mostly goes through Pad as its last step. A mismatch is written into that output instead of
 * being returned or thrown. JSON values are first turned into trees of Arg, so they print through
 * the same path.
 */
#include "cvnlib/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace cvnlib {

namespace {

// Widths and precisions beyond this are refused, so no format can make us allocate at will.
constexpr int kMaxWidth = 4096;

// The flags, width and precision of one directive. A precision of 0 is not the same as none:
// "%.0f" prints no decimals while "%f" prints six. plus_v is set by Sprintf for "%+v" and asks for
// field names, whereas plus asks for a sign on numbers.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

// Counts characters for padding by looking at lead bytes and their continuation bytes, without
// building code points. "é" is the two bytes C3 A9 and counts as 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    }
    // A sequence that runs past the end or has a wrong continuation byte falls back to length 1,
    // so its lead byte counts alone and the next byte is looked at afresh.
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        for (size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    i += len;
    ++n;
  }
  return n;
}

// Decodes one UTF-8 rune at s[i]; returns the code point (or -1 for an invalid byte) and
// sets `len`.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Set before any check, so every failing return leaves len at 1. Callers add len to their index
  // and thus skip one bad byte and always move forward.
  len = 1;
  if (c < 0x80) return c;
  int need = 0;
  int32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
  } else {
    return -1;
  }
  // i + need is the index of the last byte of the sequence, so it has to lie inside s before the
  // loop reads it.
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong, surrogate and out-of-range forms are invalid.
  if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1;
  }
  len = need + 1;
  return cp;
}

// Writes one code point as UTF-8. Negative, surrogate and too large values become U+FFFD, so
// callers may pass -1 for "no valid character". U+20AC takes the three-byte branch and gives E2 82
// AC.
void AppendRune(std::string& out, int64_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pads `s` to the width in runes: blanks on the right with '-', zeros or blanks on the left.
void Pad(std::string& out, std::string_view s, const Spec& sp, bool allow_zero = true) {
  if (sp.width < 0) {  // no width: nothing to count
    out.append(s);
    return;
  }
  const size_t n = RuneCount(s);
  // Width is a minimum: longer text is written whole and never cut. The test also keeps the
  // unsigned subtraction below from wrapping.
  if (n >= static_cast<size_t>(sp.width)) {
    out.append(s);
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(s);
    out.append(fill, ' ');
  } else {
    // Zero fill goes before the whole text, sign included. The number formatters therefore place
    // their own zeros and clear sp.zero before they call Pad.
    out.append(fill, (sp.zero && allow_zero) ? '0' : ' ');
    out.append(s);
  }
}

// Two hex digits per byte, with the precision as a limit on the bytes read. With '#' alone the
// prefix stands once in front; with '#' and blank each byte has its own, so 01 AB becomes "0x01
// 0xab".
std::string HexOf(std::string_view bytes, bool upper, const Spec& sp) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  size_t len = bytes.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < len) len = sp.prec;
  std::string s;
  s.reserve(len * 3 + 2);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && sp.space) s += ' ';
    if (sp.sharp && (i == 0 || sp.space)) s += upper ? "0X" : "0x";
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    s += digits[c >> 4];
    s += digits[c & 0x0F];
  }
  return s;
}

// Wraps the text in double quotes and escapes what would not print. Invalid UTF-8 bytes become \x
// escapes of the raw byte, while a genuine U+FFFD in the input decodes normally and is copied as
// it is.
std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t cp = DecodeRune(s, i, len);
    if (cp < 0) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0x0F];
    } else if (cp == '"' || cp == '\\') {
      q += '\\';
      q += static_cast<char>(cp);
    } else if (cp == '\n') {
      q += "\\n";
    } else if (cp == '\r') {
      q += "\\r";
    } else if (cp == '\t') {
      q += "\\t";
    } else if (cp == '\a') {
      q += "\\a";
    } else if (cp == '\b') {
      q += "\\b";
    } else if (cp == '\f') {
      q += "\\f";
    } else if (cp == '\v') {
      q += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      q += "\\x";
      q += kHex[cp >> 4];
      q += kHex[cp & 0x0F];
    } else if (cp >= 0x80 && cp < 0xA0) {
      q += "\\u00";
      q += kHex[cp >> 4];
      q += kHex[cp & 0x0F];
    } else {
      q.append(s.substr(i, len));
    }
    i += len;
  }
  q += '"';
  return q;
}

std::string TypeName(const Arg& a) {
  // A name set on the argument wins over its kind, which is how a Textual value reports its own
  // type instead of "string".
  if (!a.type_name().empty()) return a.type_name();
  switch (a.kind()) {
    case Arg::Kind::Nil:
      return "<nil>";
    case Arg::Kind::Text:
      return "string";
    case Arg::Kind::Int:
      return "int";
    case Arg::Kind::Uint:
      return "uint";
    case Arg::Kind::Bool:
      return "bool";
    case Arg::Kind::Double:
      return "float64";
    case Arg::Kind::Bytes:
      return "[]uint8";
    case Arg::Kind::Record: {
      const RecordValue* r = a.record();
      if (r && !r->type_name.empty()) return r->type_name;
      return (r && r->is_map) ? "map" : "struct";
    }
  }
  return "?";
}

// Declared ahead because BadVerb, FormatRecord and FormatArg call each other.
void FormatArg(std::string& out, const Arg& a, char32_t verb, Spec sp);

void BadVerb(std::string& out, const Arg& a, char32_t verb) {
  out += "%!";
  AppendRune(out, verb);
  out += '(';
  if (a.kind() == Arg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out += '=';
    // Every kind accepts 'v', so this call can't lead back to BadVerb for the same value. The
    // fresh Spec keeps the width and flags of the failed directive out of the message.
    FormatArg(out, a, U'v', Spec{});
  }
  out += ')';
}

// Builds the number backwards, lowest digit first, then zeros, base prefix and sign, and reverses
// it at the end. That is why the prefixes are spelled "x0" and "b0" here.
void FormatInteger(std::string& out, uint64_t magnitude, bool negative, int base, char32_t verb,
                   Spec sp) {
  const char* digits = (verb == U'X') ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string num;
  if (sp.prec == 0 && magnitude == 0) {
    // An explicit zero precision prints no digits for zero.
    Spec blank = sp;
    // With the zero flag left on, the empty text would be filled with zeros and show digits after
    // all.
    blank.zero = false;
    Pad(out, "", blank);
    return;
  }
  uint64_t v = magnitude;
  // A do-while, so that zero still yields the digit '0'.
  do {
    num += digits[v % base];
    v /= base;
  } while (v != 0);
  int min_digits = sp.prec;
  // The zero flag acts as a minimum digit count, less the room for sign and prefix. "%05d" of -42
  // needs 4 digits: "24" grows to "2400", gets '-', and reverses to "-0042". An explicit precision
  // takes over the digit count, so "%08.3d" of 5 is "005" after five blanks.
  if (sp.prec < 0 && sp.zero && !sp.minus && sp.width > 0) {
    min_digits = sp.width;
    if (negative || sp.plus || sp.space) --min_digits;
    if (sp.sharp && (base == 16 || base == 2)) min_digits -= 2;
    if (sp.sharp && base == 8) --min_digits;
  }
  while (static_cast<int>(num.size()) < min_digits) num += '0';
  if (sp.sharp) {
    if (base == 16) {
      num += (verb == U'X') ? "X0" : "x0";
    } else if (base == 8 && num.back() != '0') {
      num += '0';
    } else if (base == 2) {
      num += "b0";
    }
  }
  if (negative) {
    num += '-';
  } else if (sp.plus) {
    num += '+';
  } else if (sp.space) {
    num += ' ';
  }
  std::reverse(num.begin(), num.end());
  Spec pad = sp;
  pad.zero = false;  // zeros were already put between sign and digits
  Pad(out, num, pad);
}

void FormatIntArg(std::string& out, const Arg& a, char32_t verb, const Spec& sp) {
  const bool is_signed = a.kind() == Arg::Kind::Int;
  const bool negative = is_signed && a.int_value() < 0;
  // Negation is done on the unsigned value because the lowest int64_t has no positive counterpart;
  // it comes out correctly as 2^63.
  uint64_t magnitude = is_signed ? (negative ? 0 - static_cast<uint64_t>(a.int_value())
                                             : static_cast<uint64_t>(a.int_value()))
                                 : a.uint_value();
  switch (verb) {
    case U'v':
    case U'd':
      FormatInteger(out, magnitude, negative, 10, verb, sp);
      return;
    case U'b':
      FormatInteger(out, magnitude, negative, 2, verb, sp);
      return;
    case U'o':
      FormatInteger(out, magnitude, negative, 8, verb, sp);
      return;
    case U'x':
    case U'X':
      FormatInteger(out, magnitude, negative, 16, verb, sp);
      return;
    case U'c': {
      std::string s;
      // The clamp keeps a huge unsigned value from turning negative in the cast. Any value it
      // changes is already beyond Unicode, so AppendRune writes U+FFFD, as it does for negative
      // input.
      AppendRune(s, negative ? -1 : static_cast<int64_t>(std::min<uint64_t>(magnitude, 0x7FFFFFFF)));
      Pad(out, s, sp);
      return;
    }
    case U'q': {
      std::string s;
      AppendRune(s, negative ? -1 : static_cast<int64_t>(std::min<uint64_t>(magnitude, 0x7FFFFFFF)));
      std::string q = Quote(s);
      // Quote always puts a double quote at both ends, so the first and last characters can be
      // swapped for single quotes without a check.
      q.front() = '\'';
      q.back() = '\'';
      Pad(out, q, sp);
      return;
    }
    case U'U': {
      std::string s = "U+";
      std::string hex;
      uint64_t v = magnitude;
      // At least four digits, again built in reverse: 0x41 gives "14", then "1400", and ends as
      // U+0041.
      do {
        hex += "0123456789ABCDEF"[v % 16];
        v /= 16;
      } while (v);
      while (hex.size() < 4) hex += '0';
      std::reverse(hex.begin(), hex.end());
      s += hex;
      Pad(out, negative ? "-" + s : s, sp);
      return;
    }
    default:
      BadVerb(out, a, verb);
  }
}

// A negative precision asks for the shortest text that reads back to the same double.
// std::to_chars does not use the locale, so the decimal point is always '.'.
std::string ToChars(double d, std::chars_format fmt, int prec) {
  // Enough for any double in fixed notation (309 digits) plus the bounded precision.
  std::string buf(400 + kMaxWidth, '\0');
  std::to_chars_result r =
      prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt)
               : std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt, prec);
  if (r.ec != std::errc()) return "?";
  buf.resize(r.ptr - buf.data());
  return buf;
}

// %v of a float: the shortest text that reads back the same, in exponent form when the
// exponent is below -4 or at least 6.
std::string ShortestG(double d) {
  // The scientific form is made first just to learn the decimal exponent after rounding. 123456
  // has exponent 5 and prints as "123456"; 1234567 has exponent 6 and stays "1.234567e+06".
  std::string sci = ToChars(d, std::chars_format::scientific, -1);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so the '+' has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return sci;
  return ToChars(d, std::chars_format::fixed, -1);
}

void FormatFloat(std::string& out, const Arg& a, char32_t verb, Spec sp) {
  const double d = a.double_value();
  std::string num;
  if (std::isnan(d)) {
    num = "NaN";
  } else if (std::isinf(d)) {
    num = d > 0 ? "+Inf" : "-Inf";
  } else {
    switch (verb) {
      case U'v':
        // The general form needs at least one significant digit, so precision 0 is taken as 1.
        num = sp.prec < 0 ? ShortestG(d)
                          : ToChars(d, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
        break;
      case U'g':
      case U'G':
        num = sp.prec < 0 ? ShortestG(d)
                          : ToChars(d, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
        break;
      case U'f':
      case U'F':
        num = ToChars(d, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
        break;
      case U'e':
      case U'E':
        num = ToChars(d, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
        break;
      default:
        BadVerb(out, a, verb);
        return;
    }
    if (verb == U'G' || verb == U'E') {
      for (char& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // From here a number carries an explicit sign in front, which the flags below then keep, turn
    // into a blank or drop. Plus wins when both flags are given.
    if (num.front() != '-') num.insert(num.begin(), '+');
  }
  if (std::isnan(d)) {
    if (sp.plus) {
      num = "+NaN";
    } else if (sp.space) {
      num = " NaN";
    }
  } else if (num.front() == '+') {
    if (sp.space && !sp.plus) {
      num.front() = ' ';
    } else if (!sp.plus) {
      num.erase(num.begin());
    }
  }
  const bool special = std::isnan(d) || std::isinf(d);
  if (sp.zero && !sp.minus && !special && sp.width > 0 &&
      num.size() < static_cast<size_t>(sp.width)) {
    // Sign first, then the zeros.
    size_t sign = (num.front() == '-' || num.front() == '+' || num.front() == ' ') ? 1 : 0;
    // Zeros go in behind the sign: "%08.2f" of -3.14159 has "-3.14", five characters, and becomes
    // "-0003.14".
    num.insert(sign, static_cast<size_t>(sp.width) - num.size(), '0');
  }
  Spec pad = sp;
  pad.zero = false;
  Pad(out, num, pad);
}

void FormatText(std::string& out, const Arg& a, char32_t verb, const Spec& sp) {
  std::string_view s = a.text();
  switch (verb) {
    case U'v':
    case U's': {
      if (sp.prec >= 0) {
        // Precision counts runes.
        size_t i = 0;
        int runes = 0;
        while (i < s.size() && runes < sp.prec) {
          size_t len = 1;
          // Just the length matters here. An invalid byte has length 1 and uses up one rune of the
          // precision, and a multi-byte character is never split.
          DecodeRune(s, i, len);
          i += len;
          ++runes;
        }
        s = s.substr(0, i);
      }
      Pad(out, s, sp);
      return;
    }
    case U'q':
      Pad(out, Quote(s), sp);
      return;
    case U'x':
      Pad(out, HexOf(s, false, sp), sp);
      return;
    case U'X':
      Pad(out, HexOf(s, true, sp), sp);
      return;
    default:
      BadVerb(out, a, verb);
  }
}

void FormatBytes(std::string& out, const Arg& a, char32_t verb, const Spec& sp) {
  switch (verb) {
    case U's':
    case U'q':
    case U'x':
    case U'X':
      // Rewrapped as Text so that FormatText can do the work. It handles all four of these verbs,
      // so a mismatch message naming "string" can't come from here.
      FormatText(out, Arg(std::string_view(a.text())), verb, sp);
      return;
    case U'v':
    case U'd':
    case U'b':
    case U'o':
    case U'c':
    case U'U': {
      out += '[';
      for (size_t i = 0; i < a.text().size(); ++i) {
        if (i) out += ' ';
        // Width and flags apply to each byte and not to the bracketed list: "%3d" of the bytes 1
        // and 2 gives "[  1   2]".
        FormatIntArg(out, Arg(static_cast<unsigned char>(a.text()[i]) + 0u), verb, sp);
      }
      out += ']';
      return;
    }
    default:
      BadVerb(out, a, verb);
  }
}

// Formats each field with the directive's own verb and Spec, so width applies per field and a verb
// that doesn't suit a field is reported in that field's place. Passing sp down also carries plus_v
// into nested records. With fields A=1 and B=2, %v gives "{1 2}" and %+v gives "{A:1 B:2}".
void FormatRecord(std::string& out, const Arg& a, char32_t verb, const Spec& sp) {
  const RecordValue* r = a.record();
  if (!r) {
    out += "<nil>";
    return;
  }
  if (r->is_pointer) out += '&';
  out += r->is_map ? "map[" : (r->is_list ? "[" : "{");
  bool first = true;
  for (const auto& [name, value] : r->fields) {
    if (!first) out += ' ';
    first = false;
    if (r->is_map) {
      out += name;
      out += ':';
    } else if (sp.plus_v && !r->is_list) {
      out += name;
      out += ':';
    }
    FormatArg(out, value, verb, sp);
  }
  out += (r->is_map || r->is_list) ? "]" : "}";
}

void FormatArg(std::string& out, const Arg& a, char32_t verb, Spec sp) {
  // Handled before the switch on kind, so %T works for every argument, nil included.
  if (verb == U'T') {
    Pad(out, TypeName(a), sp);
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::Nil:
      if (verb == U'v') {
        Pad(out, "<nil>", sp);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case Arg::Kind::Bool:
      if (verb == U'v' || verb == U't') {
        Pad(out, a.bool_value() ? "true" : "false", sp);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
      FormatIntArg(out, a, verb, sp);
      return;
    case Arg::Kind::Double:
      FormatFloat(out, a, verb, sp);
      return;
    case Arg::Kind::Text:
      FormatText(out, a, verb, sp);
      return;
    case Arg::Kind::Bytes:
      FormatBytes(out, a, verb, sp);
      return;
    case Arg::Kind::Record:
      FormatRecord(out, a, verb, sp);
      return;
  }
}

// Reads a decimal number at format[i]; false when it is too large.
bool ParseNumber(std::string_view format, size_t& i, int& value) {
  value = 0;
  bool ok = true;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Growth stops once the limit is passed, so value never exceeds 40969 and can't overflow. The
    // remaining digits are still consumed; otherwise they would be taken for the verb. Without
    // digits the result is 0 and true.
    if (value <= kMaxWidth) value = value * 10 + (format[i] - '0');
    if (value > kMaxWidth) ok = false;
    ++i;
  }
  return ok;
}

// Takes an integer argument for '*'; false when there is none or it is not an integer.
bool StarArg(std::span<const Arg> args, size_t& arg_num, int& value) {
  if (arg_num >= args.size()) return false;
  // The argument is used up even if it turns out to be unusable, so the verb that follows takes
  // the next one.
  const Arg& a = args[arg_num++];
  if (a.kind() == Arg::Kind::Int) {
    // The lower bound also lets Sprintf negate a negative width without overflow.
    if (a.int_value() < -kMaxWidth || a.int_value() > kMaxWidth) return false;
    value = static_cast<int>(a.int_value());
    return true;
  }
  if (a.kind() == Arg::Kind::Uint) {
    if (a.uint_value() > static_cast<uint64_t>(kMaxWidth)) return false;
    value = static_cast<int>(a.uint_value());
    return true;
  }
  return false;
}

}  // namespace

// The kind stays Text, so the value prints like a string, while the separate name shows up in %T
// and in mismatch texts.
Arg Arg::Textual(std::string text, std::string type_name) {
  Arg a(std::move(text));
  a.type_name_ = std::move(type_name);
  return a;
}

namespace {
// Copies a JSON tree into Arg values, recursing once per nesting level. One template serves both
// the sorted and the insertion-ordered JSON type.
template <class J>
Arg JsonToArg(const J& j) {
  switch (j.type()) {
    case J::value_t::null:
      return Arg();
    case J::value_t::boolean:
      return Arg(j.template get<bool>());
    case J::value_t::number_integer:
      return Arg(j.template get<int64_t>());
    case J::value_t::number_unsigned:
      return Arg(j.template get<uint64_t>());
    case J::value_t::number_float:
      return Arg(j.template get<double>());
    case J::value_t::string:
      return Arg(j.template get<std::string>());
    case J::value_t::array: {
      RecordValue r;
      r.type_name = "[]interface {}";
      r.is_list = true;
      // List items have no name; FormatRecord doesn't print names for lists.
      for (const auto& item : j) r.fields.emplace_back("", JsonToArg(item));
      return Arg(std::move(r));
    }
    case J::value_t::object: {
      RecordValue r;
      r.type_name = "map[string]interface {}";
      r.is_map = true;
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      // ordered_json iterates in insertion order, so sorting makes equal objects print alike
      // whichever JSON type holds them.
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) r.fields.emplace_back(k, JsonToArg(j.at(k)));
      return Arg(std::move(r));
    }
    default:
      return Arg::Textual(j.dump(), "json");
  }
}
}  // namespace

Arg::Arg(const nlohmann::json& j) : Arg(JsonToArg(j)) {}
Arg::Arg(const nlohmann::ordered_json& j) : Arg(JsonToArg(j)) {}

// arg_num is the single cursor into args, shared by '*' widths, '*' precisions and verbs, in the
// order they appear. After a bad width or precision the directive carries on without it, so one
// mistake costs a marker in the text and not the rest of the line.
std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t arg_num = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Spec sp;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        // Left alignment beats zero fill in either order: "-0" ignores the zero here, and "0-"
        // clears it in the branch for '-'.
        sp.zero = !sp.minus;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      int w = 0;
      if (!StarArg(args, arg_num, w)) {
        out += "%!(BADWIDTH)";
      } else {
        // A negative '*' width means left alignment: -8 acts like "%-8".
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        sp.width = w;
      }
    } else {
      int w = 0;
      const size_t start = i;
      const bool ok = ParseNumber(format, i, w);
      // Digits were present. Without this test a directive with no width would get width 0 in
      // place of none.
      if (i > start) {
        if (ok) {
          sp.width = w;
        } else {
          out += "%!(BADWIDTH)";
        }
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        int p = 0;
        if (!StarArg(args, arg_num, p)) {
          out += "%!(BADPREC)";
        } else if (p >= 0) {
          sp.prec = p;
        }
      } else {
        int p = 0;
        // A dot without digits gives precision 0, since ParseNumber then returns true with 0.
        if (ParseNumber(format, i, p)) {
          sp.prec = p;
        } else {
          out += "%!(BADPREC)";
        }
      }
    }
    if (i >= format.size()) {
      // The loop ends here, but the check for left-over arguments still runs, so this marker can
      // be followed by an EXTRA one.
      out += "%!(NOVERB)";
      break;
    }
    size_t len = 1;
    int32_t verb = DecodeRune(format, i, len);
    if (verb < 0) verb = 0xFFFD;
    i += len;
    // "%%" takes no argument, so this has to come before the MISSING check.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg_num >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    // The plus moves to plus_v so that numbers inside the value are not printed with a '+' sign.
    if (verb == 'v' && sp.plus) {
      sp.plus_v = true;
      sp.plus = false;
    }
    FormatArg(out, args[arg_num++], static_cast<char32_t>(verb), sp);
  }
  // Unused arguments are listed with type and value: a left-over text x gives "%!(EXTRA
  // string=x)".
  if (arg_num < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      if (args[k].kind() == Arg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += TypeName(args[k]);
        out += '=';
        FormatArg(out, args[k], U'v', Spec{});
      }
    }
    out += ')';
  }
  return out;
}

// Calls FormatArg directly, so there is no format string to parse and no marker for missing or
// extra arguments can appear.
std::string ValueText(const Arg& a) {
  std::string out;
  FormatArg(out, a, U'v', Spec{});
  return out;
}

}  // namespace cvnlib
