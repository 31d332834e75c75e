// Helpers of the element and frame tests: hex literals and a captured log.
#pragma once

#include <string>
#include <vector>

#include "cvnlib/data_element.hpp"
#include "cvnlib/log.hpp"
#include "support/log_capture.hpp"

namespace cvnlib::testing {

// "01 00 0C" -> bytes (blanks ignored).
inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline DataElement Elem(std::string tag, Bytes raw) {
  DataElement e;
  e.Tag = std::move(tag);
  e.Length = static_cast<int32_t>(raw.size());
  e.Value.assign(raw.begin(), raw.end());
  e.Raw = std::move(raw);
  return e;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Captures every log line (debug included) while it lives.
using LogCapture = support::LogCapture;

}  // namespace cvnlib::testing
