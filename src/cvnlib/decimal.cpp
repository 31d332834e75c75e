/*
 * Holds a number as a sign, a string of decimal digits and a count of fraction digits, so that
 * parsing, scaling, rounding and comparing work on text and lose nothing to binary rounding. Parse
 * fills these parts and Normalize brings them to one canonical form. The other methods rely on
 * that form: zero is the single digit 0 without sign or scale, and no other value starts with 0.
 * Shift normalizes its copy again before returning it.
 */
#include "cvnlib/decimal.hpp"

#include <algorithm>

namespace cvnlib {

namespace {
constexpr size_t kMaxDigits = 38;
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int scale = 0;
  bool point = false;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      any_digit = true;
      if (point) ++scale;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // The limit counts leading and trailing zeros too, because it is checked before Normalize drops
  // them. A lone sign or point has no digit and is refused.
  if (!any_digit || digits.size() > kMaxDigits) return std::nullopt;
  Decimal d;
  d.negative_ = negative;
  d.digits_ = digits;
  d.scale_ = scale;
  d.Normalize();
  return d;
}

Decimal Decimal::ParseOrZero(std::string_view text) {
  auto d = Parse(text);
  return d ? *d : Decimal();
}

// "0.50" arrives as 050 with scale 2 and ends as 5 with scale 1. "0.05" ends as 5 with scale 2, so
// digits_ can be shorter than scale_, and code that splits at the point has to allow for that.
void Decimal::Normalize() {
  // Drop trailing zeros of the fraction, then leading zeros.
  while (scale_ > 0 && digits_.size() > 1 && digits_.back() == '0') {
    digits_.pop_back();
    --scale_;
  }
  if (scale_ > 0 && digits_ == "0") scale_ = 0;
  const size_t first = digits_.find_first_not_of('0');
  if (first == std::string::npos) {
    digits_ = "0";
    scale_ = 0;
  } else {
    digits_.erase(0, first);
  }
  // Compare looks at the signs first, so a negative zero would count as less than zero.
  if (digits_ == "0") negative_ = false;
}

Decimal Decimal::Shift(int n) const {
  Decimal d = *this;
  if (n <= 0 || IsZero()) return d;
  // The shift first uses up fraction digits and appends zeros only for the rest: 10.5 (105, scale
  // 1) shifted by 2 becomes 1050 with scale 0.
  const int from_scale = std::min(n, d.scale_);
  d.scale_ -= from_scale;
  d.digits_.append(static_cast<size_t>(n - from_scale), '0');
  d.Normalize();
  return d;
}

int Decimal::Decimals() const { return scale_; }

std::optional<int64_t> Decimal::IntPart() const {
  const std::string whole = digits_.size() > static_cast<size_t>(scale_)
                                ? digits_.substr(0, digits_.size() - scale_)
                                : std::string("0");
  // Nineteen digits always fit in uint64_t, so the loop below cannot wrap before the INT64_MAX
  // check.
  if (whole.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : whole) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative_ ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::string Decimal::String() const {
  std::string out = negative_ ? "-" : "";
  if (scale_ == 0) return out + digits_;
  std::string padded = digits_;
  if (padded.size() <= static_cast<size_t>(scale_)) {
    padded.insert(0, static_cast<size_t>(scale_) + 1 - padded.size(), '0');
  }
  out += padded.substr(0, padded.size() - scale_);
  out += '.';
  out += padded.substr(padded.size() - scale_);
  return out;
}

std::string Decimal::Fixed(int places) const {
  if (places < 0) places = 0;
  std::string digits = digits_;
  int scale = scale_;
  if (scale < places) {
    digits.append(static_cast<size_t>(places - scale), '0');
    scale = places;
  } else if (scale > places) {
    // keep is the number of leading digits that survive. 9.995 to 2 places keeps 999, and the
    // dropped 5 carries through the nines to give 1000, printed as 10.00.
    const size_t keep = digits.size() > static_cast<size_t>(scale - places)
                            ? digits.size() - static_cast<size_t>(scale - places)
                            : 0;
    // The last condition matters when keep is 0: 0.005 to 2 places drops one digit, the 5, and
    // gives 0.01. For 0.0005 two places are dropped but only one digit exists, so the first
    // dropped place is an implied 0 and the result is 0.00.
    const bool round_up = keep < digits.size() && digits[keep] >= '5' &&
                          (keep + (scale - places) <= digits.size());
    std::string kept = keep ? digits.substr(0, keep) : std::string("0");
    if (round_up && keep < digits.size()) {
      int k = static_cast<int>(kept.size()) - 1;
      while (k >= 0 && kept[k] == '9') kept[k--] = '0';
      if (k < 0) {
        kept.insert(kept.begin(), '1');
      } else {
        ++kept[k];
      }
    }
    digits = kept;
    scale = places;
  }
  if (digits.size() <= static_cast<size_t>(scale)) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  std::string out;
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  // The sign is decided after rounding, so -0.001 to 2 places prints as 0.00.
  if (negative_ && !zero) out += '-';
  out += digits.substr(0, digits.size() - scale);
  if (scale > 0) {
    out += '.';
    out += digits.substr(digits.size() - scale);
  }
  return out;
}

int Decimal::Compare(const Decimal& o) const {
  if (negative_ != o.negative_) return negative_ ? -1 : 1;
  // Compare magnitudes at a common scale.
  const int scale = std::max(scale_, o.scale_);
  std::string a = digits_ + std::string(static_cast<size_t>(scale - scale_), '0');
  std::string b = o.digits_ + std::string(static_cast<size_t>(scale - o.scale_), '0');
  // Zero pads to "00..." at a larger scale; compare without leading zeros.
  for (std::string* s : {&a, &b}) {
    const size_t first = s->find_first_not_of('0');
    s->erase(0, first == std::string::npos ? s->size() - 1 : first);
  }
  int mag = 0;
  // Without leading zeros the longer string is the larger number, and at equal length text order
  // equals numeric order: 1.5 and 1.25 compare as 150 and 125.
  if (a.size() != b.size()) {
    mag = a.size() < b.size() ? -1 : 1;
  } else {
    mag = a < b ? -1 : (a > b ? 1 : 0);
  }
  return negative_ ? -mag : mag;
}

}  // namespace cvnlib
