// The caller values of the request headers: whatever got into the current-operation record,
// no header value goes out longer than its bound or with a control byte in it.
#include <gtest/gtest.h>

#include "app/data/current_proc.hpp"
#include "app/util/host_http.hpp"

namespace {

using app::util::BoundedHeaderText;
using app::util::HeaderList;

TEST(RequestHeaders, BoundedHeaderText) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"CV20261221", 18, "CV20261221"},
      {std::string(9000, '7'), 18, std::string(18, '7')},
      {"CV1\r\nX-Evil: 1", 64, "CV1X-Evil: 1"},
      {std::string("a\0b\x7f"
                   "c",
                   5),
       64, "abc"},
      // Cut between characters: "К" is two bytes.
      {"\xD0\x9A\xD0\x9A\xD0\x9A", 5, "\xD0\x9A\xD0\x9A"},
      {"", 18, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(BoundedHeaderText(c.in, c.max), c.want);
  }
}

TEST(RequestHeaders, CallerValuesOfTheRecordAreBounded) {
  app::data::GlCurrentProc().Reset();
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) {
    p.TerminalID = "T0000001";
    p.CvRefNo = std::string(9000, '7') + "\r\nX-Injected: 1";
    p.ProgramName = std::string(9000, 'P');
    p.PrgName = "G\r\nX-Injected: 2";
  });
  HeaderList h;
  app::util::SetRequestHeader(h);
  EXPECT_EQ(h.Get("Cv-Ref-No"), std::string(18, '7'));
  EXPECT_EQ(h.Get("Program-Name").rfind(std::string(64, 'P') + " [", 0), 0u)
      << h.Get("Program-Name");
  EXPECT_NE(h.Get("Program-Name").find(" Prg: GX-Injected: 2"), std::string::npos)
      << h.Get("Program-Name");
  EXPECT_FALSE(h.Has("X-Injected"));
  for (const auto& [k, v] : h.items()) {
    EXPECT_LE(v.size(), 256u) << k;
    for (char c : v) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << k;
  }
  app::data::GlCurrentProc().Reset();
}

}  // namespace
