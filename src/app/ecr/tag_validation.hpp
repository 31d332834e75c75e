// Checks of request values against the tag table before a terminal request is built, and the
// two encoders the request builders use: hex text to bytes and decimal text to packed BCD.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::ecr {

// Validates values keyed by tag against the tag table; the first value that breaks a rule
// gives error "002" with the rule's text (and an error log line naming tag and value).
// Numbers follow the strict rule of cvnlib::Decimal: an optional sign, digits and at most one
// point; "NaN", "Inf", exponents, hex floats, blanks and commas are no numbers.
[[nodiscard]] cvnlib::Err CleanTags(const std::map<std::string, std::string>& values);

// Pairs of hex digits (either case) to bytes; stops at the first non-hex character or a last
// unpaired digit and returns what was decoded so far.
cvnlib::Bytes DecodeHex(std::string_view text);

// Right-aligned packed BCD in `n` bytes of the text's whole part (of its hundredfold with
// `times100`); digits beyond 2n are dropped from the high end, a negative value or a text that
// is no number gives zeros.
cvnlib::Bytes BcdFromUint(std::string_view text, int n, bool times100);

// Validation texts, filled with the tag's Name.
inline constexpr std::string_view kTextComma = "%s: талбарын утгад ',' (таслал) орох боломжгүй.";
inline constexpr std::string_view kTextNumber = "%s: талбарт тоон утга оруулна уу.";
inline constexpr std::string_view kTextNegative = "%s: талбарын утга хасах тоо байх боломжгүй.";
inline constexpr std::string_view kTextTooLong =
    "%s: талбарын утга зөвшөөрөгдөх хэмжээнээс их байна.";
inline constexpr std::string_view kTextSpecialChar =
    "%s: талбарын утгад тусгай тэмдэгт орсон байна. Тусгай тэмдэгт ашиглах боломжгүй.";

}  // namespace app::ecr
