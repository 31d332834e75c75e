// The host-driven terminal update against the simulated host and terminal: the block split,
// the frame sequence and progress, the host's answers that stop it, the terminal fetching the
// package itself, and the package downloads that must not reach the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "fixture.hpp"

namespace updatetest {
namespace {

namespace op = app::operation;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr const char* kPackagePath = "/pkg/terminal-561.zip";

// The host starts out ready for a whole update to version 561, apart from the package itself,
// which a test adds with ServePackage. A test then replaces single answers or settings and calls
// Update, which plays the terminal's script while the operation runs.
class TerminalUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // An ASSERT in the base SetUp only returns from that function, so without this check the lines
    // below would use a host that may not be up.
    if (HasFatalFailure()) return;
    host().SetTokenFree(kPackagePath, true);
    host().SetReply("/v1/api/check_version",
                    sim::HostReply::Json({{"status_code", "ok"}, {"ret", true}, {"msg", {}}}));
    OfferPackage("561", host().base_url() + kPackagePath);
    host().SetReply("/v1/api/download_complete",
                    sim::HostReply::Json({{"status_code", "ok"}, {"msg", {}}}));
  }

  // A null argument leaves the field out altogether. Other values go in with the type they have,
  // so a test can offer a number or an array where a string belongs.
  void OfferPackage(nlohmann::ordered_json version, nlohmann::ordered_json path) {
    nlohmann::ordered_json ret = nlohmann::ordered_json::object();
    if (!version.is_null()) ret["version"] = version;
    if (!path.is_null()) ret["path"] = path;
    host().SetReply("/v1/api/app_download",
                    sim::HostReply::Json({{"status_code", "ok"}, {"ret", ret}, {"msg", {}}}));
  }

  // The package the host serves.
  void ServePackage(const std::vector<Entry>& entries) {
    std::string bytes;
    std::string error;
    // On failure this returns from the helper only. The test is marked failed but runs on with the
    // earlier reply.
    ASSERT_TRUE(platform::ReadWholeFile(Zip("served.zip", entries), &bytes, &error)) << error;
    host().SetReply(kPackagePath, sim::HostReply::Text(bytes, 200, "application/zip"));
  }

  // The number is stored as given, with no limit applied, so tests can set values that the
  // operation has to refuse or cap.
  void PackageSize(int64_t n) {
    app::data::ChangeConfigNoSave([n](app::data::SysConfigData& c) { c.PackageSize = n; });
  }

  cvnlib::Err Update(sim::Script script, op::BaseResponseJSON& result,
                     std::string_view label = "APP", bool withToken = true) {
    // The lambda refers to this call's arguments and the caller's result, so Run must be finished
    // with it before returning.
    return Run(std::move(script),
               [&] { return op::TerminalUpdateOperation(label, withToken, result); });
  }
};

TEST_F(TerminalUpdate, SplitsEachFileIntoBlocksOfPackageSizeLessOneThousandAndOne) {
  struct Case {
    int64_t package_size;
    size_t file_size;
    std::vector<size_t> blocks;
    int64_t stored_package_size;
  };
  // A block holds the package size less 1001 bytes. 10240 gives 9239, so 20000 bytes go out as
  // 9239, 9239 and 1522. 2000 gives 999, so 2500 bytes become 999, 999 and 502.
  const Case cases[] = {
      {10240, 20000, {9239, 9239, 1522}, 10240},
      {0, 20000, {9239, 9239, 1522}, 10240},  // 0 counts as 10240, kept in the record
      {10240, 18478, {9239, 9239}, 10240},    // an exact multiple: no empty last block
      {2000, 2500, {999, 999, 502}, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package_size);
    PackageSize(c.package_size);
    const std::string content = Pattern(c.file_size, static_cast<unsigned>(c.file_size));
    ServePackage({File("cvnapp.bin", content)});
    op::BaseResponseJSON result;
    // The script is told how many blocks to answer, so a wrong split already shows in the exchange
    // with the terminal.
    ASSERT_FALSE(
        Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, static_cast<int>(c.blocks.size())),
               result));
    const auto files = sim::update::Files(Frames());
    // The name is sent in capitals, whatever its case in the zip.
    ASSERT_EQ(files.count("CVNAPP.BIN"), 1u);
    const auto& f = files.at("CVNAPP.BIN");
    EXPECT_EQ(f.kind, "app");
    EXPECT_EQ(f.total_size, static_cast<int64_t>(c.file_size));
    EXPECT_TRUE(f.data == content);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
      sizes.push_back(f.blocks[i].data.size());
      // Block numbers start at 1, and each block also carries the total count.
      EXPECT_EQ(f.blocks[i].number, static_cast<int64_t>(i + 1));
      EXPECT_EQ(f.blocks[i].count, static_cast<int64_t>(c.blocks.size()));
      // The part size is the full block size even in a shorter last block: the one of 1522 bytes
      // still says 9239.
      EXPECT_EQ(f.blocks[i].part_size, static_cast<int64_t>(c.blocks[0]));
    }
    EXPECT_EQ(sizes, c.blocks);
    EXPECT_EQ(app::data::ReadConfig().PackageSize, c.stored_package_size);
  }
}

TEST_F(TerminalUpdate, OnlineFlowSendsModeBlocksFinishAndReportsTheCompletion) {
  PackageSize(10240);
  ServePackage({File("cvnapp.bin", Pattern(20000))});
  op::BaseResponseJSON result;
  ASSERT_FALSE(Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 3), result));

  // 0x70 is the ping and 0x71 sets the update mode. 20000 bytes make three 0x72 blocks, and 0x73
  // is the finish.
  EXPECT_THAT(Commands(), ElementsAre(0x70, 0x71, 0x72, 0x72, 0x72, 0x73));
  const auto frames = Frames();
  EXPECT_EQ(frames[1].list.GetValueByFormat("D701"), "561");
  // "1" when the package is sent in blocks. ATerminalWithItsOwnLineIsOnlyToldToFetch expects "0"
  // in the same field.
  EXPECT_EQ(frames[1].list.GetValueByFormat("D90F"), "1");
  EXPECT_EQ(frames[1].list.GetValueByFormat("DB27"), "000");
  // The mode command goes as an ordinary frame. The big form is for the blocks.
  EXPECT_FALSE(frames[1].big);
  EXPECT_EQ(frames[5].list.GetValueByFormat("D701"), "561");
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret.at("response_code"), "000");

  // 2, 2, 2, 2, 2, 5, 10; the transfer's 5 and a tick per block but the last; 2; up to 100.
  EXPECT_THAT(Percents(), ElementsAre(2, 4, 6, 8, 10, 15, 25, 30, 31, 32, 34, 100));

  // The version check never carries the token; the completion names the new version.
  const auto check = host().Last("/v1/api/check_version");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->bearer.empty());
  EXPECT_EQ(check->json["cvn_version"], app::data::GlVersion());
  EXPECT_EQ(check->json["terminal_id"], sim::kTestTerminalId);
  EXPECT_EQ(host().Last("/v1/api/app_download")->bearer, kToken);
  const auto done = host().Last("/v1/api/download_complete");
  ASSERT_TRUE(done);
  // Both fields carry the new version here, while the check before the update sent the program's
  // own version as cvn_version.
  EXPECT_EQ(done->json["version"], "561");
  EXPECT_EQ(done->json["cvn_version"], "561");
  // The new version is also written to the stored settings.
  EXPECT_EQ(app::data::ReadConfig().AppSettings.ProlinVersion, "561");

  // The package is kept under a fixed name, owner-only; the unpacked files are gone.
  const std::string work = op::UpdateWorkDir();
  EXPECT_EQ(
      std::filesystem::status(work + "/package.zip").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // One entry left means that only package.zip remains, so the unpacked files were removed.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(work)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(TerminalUpdate, AFolderAndTwoFilesShareTheBudgetAndOnlyTheFilesGoOut) {
  // Blocks of 999 bytes: the font's 1500 bytes take two (999 and 501) and the five bytes of notes
  // take one, which makes the three the script expects. The folder sends nothing but still counts
  // as a path when the progress is shared out.
  PackageSize(2000);
  ServePackage(
      {Folder("fonts/"), File("fonts/cvnfont.bin", Pattern(1500, 2)), File("readme.txt", "notes")});
  op::BaseResponseJSON result;
  ASSERT_FALSE(Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 3), result));
  const auto files = sim::update::Files(Frames());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("CVNFONT.BIN").kind, "font");
  EXPECT_EQ(files.at("CVNFONT.BIN").blocks.size(), 2u);
  EXPECT_EQ(files.at("README.TXT").kind, "other");
  EXPECT_EQ(files.at("README.TXT").data, "notes");
  // Budget 68 over three paths: 22 each; the font's first block ticks once.
  EXPECT_THAT(Percents(), ElementsAre(2, 4, 6, 8, 10, 15, 25, 30, 31, 33, 100));
}

TEST_F(TerminalUpdate, TheHostWithoutAnUpdateAnswersD06) {
  // Only the JSON value true means that there is an update. The text "true", the number 1 and an
  // absent ret all count as none.
  const nlohmann::ordered_json rets[] = {false, "true", 1, nullptr};
  for (const auto& ret : rets) {
    SCOPED_TRACE(ret.dump());
    nlohmann::ordered_json body = {{"status_code", "ok"}, {"msg", {}}};
    if (!ret.is_null()) body["ret"] = ret;
    host().SetReply("/v1/api/check_version", sim::HostReply::Json(body));
    op::BaseResponseJSON result;
    // Having no update is a normal outcome: no error, status ok, and D06 as the response code.
    ASSERT_FALSE(Update(sim::ops::PingReply(sim::kTestTerminalSn), result));
    EXPECT_EQ(result.StatusCode, "ok");
    EXPECT_EQ(result.Ret.at("response_code"), "D06");
    EXPECT_THAT(Commands(), ElementsAre(0x70));
    EXPECT_EQ(host().Count("/v1/api/app_download"), 0u);
  }
}

TEST_F(TerminalUpdate, ADownloadReplyWithoutVersionOrPathIsRefused) {
  struct Case {
    nlohmann::ordered_json version, path;
    std::string text;
  };
  // Both fields must be strings. The number 561 is refused like an absent version, and an array
  // like an absent path.
  const Case cases[] = {
      {nullptr, "https://x/p.zip", "Version not found"},
      {561, "https://x/p.zip", "Version not found"},
      {"561", nullptr, "Path not found"},
      {"561", nlohmann::ordered_json::array(), "Path not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OfferPackage(c.version, c.path);
    op::BaseResponseJSON result;
    const cvnlib::Err err = Update(sim::ops::PingReply(sim::kTestTerminalSn), result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "009");
    EXPECT_THAT(err->Message, HasSubstr(c.text));
    // The reply is refused before the mode command, so the terminal has seen nothing but the ping.
    EXPECT_THAT(Commands(), ElementsAre(0x70));
  }
}

TEST_F(TerminalUpdate, MasterKeyLabelComparesWholeNumbers) {
  struct Case {
    std::string program, package;
    bool goes_on;
  };
  const Case cases[] = {
      {"1.0.4.153", "12", true},   // not a whole number: 0
      {"1.0.4.153", "-1", false},  // 0 > -1
      {"40", "39", false},
      {"40", "40", true},
  };
  // With 3G the terminal fetches the package itself, so the unreachable address offered below is
  // never opened from here.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  // The master-key update asks the host without a token.
  host().SetTokenFree("/v1/api/app_download", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.package);
    app::data::SetGlBuildInfo(c.program, "DEV", "2099-01-01 No Setup");
    OfferPackage(c.package, "https://127.0.0.1:1/never.zip");
    sim::Script script = sim::ops::PingReply(sim::kTestTerminalSn);
    // A case that stops needs an answer to the ping only. One that goes on also needs the mode
    // command answered, with no blocks and no finish.
    if (c.goes_on) script = sim::update::PingThenUpdate(sim::kTestTerminalSn, 0, false);
    op::BaseResponseJSON result;
    const cvnlib::Err err = Update(script, result, "MASTERKEY", false);
    ASSERT_FALSE(err) << err->Error();
    EXPECT_EQ(result.Ret.at("response_code"), "000");
    // Both outcomes answer 000 and end at 100 percent, so the number of commands is what tells
    // them apart.
    EXPECT_EQ(Commands().size(), c.goes_on ? 2u : 1u);
    EXPECT_EQ(Percents().back(), 100);
  }
}

TEST_F(TerminalUpdate, ATerminalWithItsOwnLineIsOnlyToldToFetch) {
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) { c.NetMode = "3G"; });
  op::BaseResponseJSON result;
  ASSERT_FALSE(Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 0, false), result));
  EXPECT_THAT(Commands(), ElementsAre(0x70, 0x71));
  EXPECT_EQ(Frames()[1].list.GetValueByFormat("D90F"), "0");
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  // The package is neither downloaded here nor reported as complete, because the terminal does the
  // fetching after this exchange.
  EXPECT_EQ(host().Count(kPackagePath), 0u);
  EXPECT_EQ(host().Count("/v1/api/download_complete"), 0u);
}

TEST_F(TerminalUpdate, APackageThatDoesNotComeWholeNeverReachesTheTerminal) {
  // A good package is in place first, so the plain http case must fail because of its address and
  // not for want of a file.
  ServePackage({File("cvnapp.bin", Pattern(20000))});
  const std::string served = host().base_url() + kPackagePath;
  struct Case {
    std::string name;
    std::string url;
    std::optional<sim::HostReply> reply;
    std::string text;
  };
  sim::HostReply dropped = sim::HostReply::Text(Pattern(40000), 200, "application/zip");
  dropped.drop = true;
  // A case without a reply of its own leaves the previous one on the host. This suits the last
  // case, whose address does not lead to the simulated host.
  const Case cases[] = {
      {"http", "http://" + host().host() + kPackagePath, std::nullopt, "Update татахад"},
      {"404", served, sim::HostReply::Status(404), "404 Not Found"},
      {"dropped", served, dropped, "Update татахад"},
      {"unreachable", "https://127.0.0.1:1/p.zip", std::nullopt, "Update татахад"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferPackage("561", c.url);
    if (c.reply) host().SetReply(kPackagePath, *c.reply);
    op::BaseResponseJSON result;
    const cvnlib::Err err = Update(sim::ops::PingReply(sim::kTestTerminalSn), result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "009");
    EXPECT_THAT(err->Message, HasSubstr(c.text));
    EXPECT_THAT(Commands(), ElementsAre(0x70));
    // A failed download must not leave a package under the fixed name, neither whole nor in part.
    EXPECT_FALSE(std::filesystem::exists(op::UpdateWorkDir() + "/package.zip"));
  }
}

TEST_F(TerminalUpdate, ADownloadThatTakesTooLongIsCutOff) {
  // Starts from the current limits and changes two of them, so the others keep their values.
  op::UpdateLimits limits = op::GetUpdateLimits();
  limits.download_total = std::chrono::seconds(1);
  limits.download_stall = std::chrono::seconds(1);
  op::SetUpdateLimits(limits);
  sim::HostReply slow = sim::HostReply::Text(Pattern(1000), 200, "application/zip");
  // Three seconds of silence exceed both one-second limits, so either of them may end the
  // download.
  slow.delay = std::chrono::seconds(3);
  host().SetReply(kPackagePath, slow);
  op::BaseResponseJSON result;
  const cvnlib::Err err = Update(sim::ops::PingReply(sim::kTestTerminalSn), result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  EXPECT_THAT(Commands(), ElementsAre(0x70));
}

TEST_F(TerminalUpdate, AFailedBlockStopsAtOnceWithoutTheFinish) {
  PackageSize(2000);
  ServePackage({File("cvnapp.bin", Pattern(3000))});
  sim::Script script = sim::update::PingThenUpdate(sim::kTestTerminalSn, 0);
  // The terminal refuses the first block. It has to be marked big, since blocks go out in that
  // form.
  script.steps.push_back(sim::Expect(0x72, sim::Reply::Nak));
  script.steps.back().big = true;
  op::BaseResponseJSON result;
  const cvnlib::Err err = Update(script, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "E006");
  // 3000 bytes would take four blocks of at most 999. Only one 0x72 appears, so the refused block
  // is neither repeated nor followed by the next.
  EXPECT_THAT(Commands(), ElementsAre(0x70, 0x71, 0x72));
  EXPECT_EQ(host().Count("/v1/api/download_complete"), 0u);
}

// A stored package size that gives no block of a byte is refused before any block goes out and
// before any arithmetic on it (the smallest 64-bit number included); the largest is capped.
TEST_F(TerminalUpdate, APackageSizeThatGivesNoBlockIsRefusedBeforeAnyBlock) {
  // 1001 is the highest size that fails, since 1001 less 1001 leaves an empty block. 0 is not
  // listed because it counts as 10240.
  for (const int64_t n : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{1001}}) {
    SCOPED_TRACE(n);
    PackageSize(n);
    ServePackage({File("cvnapp.bin", Pattern(3000))});
    op::BaseResponseJSON result;
    const cvnlib::Err err = Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 0), result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "009");
    // The size is refused only after the mode command has gone out, so the terminal has seen 0x71
    // but no block.
    EXPECT_THAT(Commands(), ElementsAre(0x70, 0x71));
    EXPECT_EQ(host().Count("/v1/api/download_complete"), 0u);
  }
  PackageSize(std::numeric_limits<int64_t>::max());
  // With the cap a block holds kMaxPackageSize less 1001 bytes, which leaves 1011 bytes of this
  // file for a second block. Without it the whole file would fit into one.
  ServePackage({File("big.bin", Pattern(op::kMaxPackageSize + 10))});
  op::BaseResponseJSON result;
  ASSERT_FALSE(Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 2), result));
  const auto blocks = sim::update::Blocks(Frames());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].part_size, op::kMaxPackageSize - 1001);
}

TEST_F(TerminalUpdate, AnOversizedPackageSizeIsCapped) {
  // A size that is too large yet far from the 64-bit limit takes the same cap.
  PackageSize(10'000'000);
  const std::string content = Pattern(op::kMaxPackageSize + 10);
  ServePackage({File("big.bin", content)});
  op::BaseResponseJSON result;
  ASSERT_FALSE(Update(sim::update::PingThenUpdate(sim::kTestTerminalSn, 2), result));
  const auto blocks = sim::update::Blocks(Frames());
  // Fatal because blocks[0] is read next.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].part_size, op::kMaxPackageSize - 1001);
}

}  // namespace
}  // namespace updatetest
