// The simulated host's multipart reader, on raw bodies as a client frames them.
#include <gtest/gtest.h>

#include "sim/host_sim_write_log.hpp"

namespace sim {
namespace {

// The header gives the boundary without the two leading dashes that a delimiter line adds in the
// body, so the delimiter lines in Body carry two dashes more than this text.
constexpr std::string_view kType = "multipart/form-data; boundary=------------------------abc123";

// The closing delimiter is a parameter so that a test can leave it off and keep the rest of the
// body intact.
std::string Body(std::string_view tail = "--------------------------abc123--\r\n") {
  return "--------------------------abc123\r\n"
         "Content-Disposition: form-data; name=\"log\"; filename=\"cvnlv-x.log\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"
         "line one\r\n\x03line two\r\n"
         "--------------------------abc123\r\n"
         "Content-Disposition: form-data; name=\"author\"\r\n\r\n"
         "Corvane\r\n"
         "--------------------------abc123\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
         "Linvarro\r\n" +
         std::string(tail);
}

// The CRLF before a delimiter belongs to the delimiter, not to the part, so "line two" comes back
// without it. A plain field is told from a file part by has_filename.
TEST(WriteLogRouteTest, ReadsThePartsInBodyOrder) {
  std::vector<MultipartPart> parts;
  std::string why;
  ASSERT_TRUE(ParseMultipart(kType, Body(), &parts, &why)) << why;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "log");
  EXPECT_TRUE(parts[0].has_filename);
  EXPECT_EQ(parts[0].filename, "cvnlv-x.log");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[0].data, "line one\r\n\x03line two");  // CRLF inside the data is kept
  EXPECT_EQ(parts[1].name, "author");
  EXPECT_FALSE(parts[1].has_filename);
  EXPECT_EQ(parts[1].data, "Corvane");
  EXPECT_EQ(parts[2].data, "Linvarro");
}

// The rows are, in turn: another media type, no boundary parameter, no closing delimiter, a part
// without Content-Disposition, and a boundary that does not occur in the body.
TEST(WriteLogRouteTest, RefusesBodiesTheBoundaryDoesNotFrame) {
  struct Case {
    std::string type, body;
  } cases[] = {
      {"application/json", Body()},
      {"multipart/form-data", Body()},
      {std::string(kType), Body("")},  // no closing boundary
      {std::string(kType),
       "--------------------------abc123\r\nX-No-Disposition: 1\r\n\r\nx\r\n"
       "--------------------------abc123--"},
      {"multipart/form-data; boundary=other", Body()},
  };
  for (const auto& c : cases) {
    std::vector<MultipartPart> parts;
    std::string why;
    EXPECT_FALSE(ParseMultipart(c.type, c.body, &parts, &why)) << c.type;
    EXPECT_FALSE(why.empty());
  }

  WriteLogRoute route;
  // The script holds one status: the first body that parses gets 500 and the next one falls back
  // to 200.
  route.SetStatusScript({500});
  std::string reply;
  // A body that does not parse is answered 400 and leaves the script untouched.
  EXPECT_EQ(route.Handle("h", {{"Content-Type", "text/plain"}}, "x", &reply), 400);
  EXPECT_EQ(route.Handle("h", {{"Content-Type", std::string(kType)}}, Body(), &reply), 500);
  EXPECT_EQ(route.Handle("h", {{"Content-Type", std::string(kType)}}, Body(), &reply), 200);
  // The expected count equals the three Handle calls, the ones answered 400 and 500 included.
  EXPECT_EQ(route.Uploads().size(), 3u);
}

}  // namespace
}  // namespace sim
