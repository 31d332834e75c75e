// Exact decimal numbers for amounts: they travel as text and become whole cents only by
// shifting the decimal point, never through binary floating point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvnlib {

class Decimal {
 public:
  Decimal() = default;  // zero

  // Strict reading: an optional sign, then digits with at most one point (".5" and "5."
  // count); at most 38 digits. Blanks, exponents, "NaN", "Inf", hex and commas are refused.
  static std::optional<Decimal> Parse(std::string_view text);
  // Like Parse, but a text that is no number counts as zero.
  static Decimal ParseOrZero(std::string_view text);

  // The value times 10^n (n >= 0), exact.
  Decimal Shift(int n) const;
  Decimal Times100() const { return Shift(2); }

  // Digits after the point, trailing zeros not counted ("10.50" has 1).
  int Decimals() const;
  bool IsNegative() const { return negative_; }
  bool IsZero() const { return digits_ == "0"; }
  // The whole part, the fraction dropped (towards zero); nullopt when it overflows int64.
  std::optional<int64_t> IntPart() const;
  // Shortest exact text: "1055.5", "1029", "-0.5", "0".
  std::string String() const;
  // Text with exactly `places` decimals, rounding half away from zero ("%.2f" of the value).
  std::string Fixed(int places) const;

  int Compare(const Decimal& other) const;
  bool operator==(const Decimal& o) const { return Compare(o) == 0; }
  bool operator<(const Decimal& o) const { return Compare(o) < 0; }
  bool operator<=(const Decimal& o) const { return Compare(o) <= 0; }

 private:
  void Normalize();
  bool negative_ = false;
  std::string digits_ = "0";  // no leading zeros; value = digits_ * 10^-scale_
  int scale_ = 0;
};

}  // namespace cvnlib
