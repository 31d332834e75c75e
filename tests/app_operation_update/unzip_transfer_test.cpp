// The package's unpacking and the block transfer from a zip on this machine: hostile entries
// and sizes stop the unpacking with "003" and write nothing outside the target folder; files
// that change under the transfer fail it with "009" and no finish; the offline update's blocks,
// log lines and result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "fixture.hpp"

namespace updatetest {
namespace {

namespace fs = std::filesystem;
namespace op = app::operation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds packed archives to the unpacking and block transfer code and checks both the error
// returned and what was left behind. The unpacking tests call op::Unzip directly and then look at
// the disk: which files exist, where and with what mode. The transfer tests hand a zip to the
// update code while a scripted terminal answers, then compare the commands it received with an
// exact list. A hook that runs during a transfer lets a test alter the unpacked files at a chosen
// moment; it lives outside the fixture and has to be cleared after each test.
class Unpacking : public UpdateTest {
 protected:
  // Every file below the test's folder, outside the target folder.
  std::vector<std::string> FilesOutside(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string p = e.path().string();
      if (p.starts_with(target) || !e.is_regular_file() || p.ends_with(".zip")) continue;
      if (p.find("/cvnConf") != std::string::npos) continue;
      out.push_back(p);
    }
    return out;
  }
};

// The hostile entry sits between two good ones. first.bin must exist and after.bin must not, which
// shows that the unpacking stops at the bad entry and leaves in place what it had already written.
TEST_F(Unpacking, EntriesThatLeaveTheFolderStopTheUnpacking) {
  struct Case {
    std::string name;
    Entry bad;
  };
  // Taken literally, "a/../../evil.txt" goes into a, back out and one level up, ending at
  // root_/evil.txt beside the target. The backslash names reach the same place once backslashes
  // count as separators.
  const Case cases[] = {
      {"climbs", File("../evil.txt", "x")},
      {"climbs deeper", File("a/../../evil.txt", "x")},
      {"absolute", File(root_ + "/evil.txt", "x")},
      {"backslash", File("..\\evil.txt", "x")},
      {"backslash inside", File("sub\\..\\..\\evil.txt", "x")},
      {"drive", File("C:\\evil.txt", "x")},
      {"symlink", Symlink("link", root_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = Zip("bad.zip", {File("first.bin", "1"), c.bad, File("after.bin", "2")});
    const std::string target = root_ + "/target";
    // Without this, first.bin from the previous case would satisfy the check below even if nothing
    // had been unpacked.
    fs::remove_all(target);
    std::vector<std::string> paths;
    const cvnlib::Err err = op::Unzip(zip, target, paths);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "003");
    EXPECT_TRUE(FilesOutside(target).empty());
    EXPECT_TRUE(fs::exists(target + "/first.bin"));
    EXPECT_FALSE(fs::exists(target + "/after.bin"));
    EXPECT_FALSE(fs::exists(target + "/link"));
  }
}

// Dots are resolved before the name is judged: "d/./x/../y.bin" becomes d/y.bin. The returned
// paths follow the archive's order and include the folder entry without its slash; sub is not
// listed because it has no entry of its own.
TEST_F(Unpacking, NamesThatStayInsideAreKept) {
  const std::string zip =
      Zip("ok.zip", {Folder("d/"), File("d/./x/../y.bin", "y"), File("sub\\z.bin", "z")});
  const std::string target = root_ + "/target";
  std::vector<std::string> paths;
  ASSERT_FALSE(op::Unzip(zip, target, paths));
  EXPECT_THAT(paths, ElementsAre(target + "/d", target + "/d/y.bin", target + "/sub/z.bin"));
  EXPECT_TRUE(fs::is_directory(target + "/d"));
}

TEST_F(Unpacking, FilesAreWrittenOwnerWritableWhateverTheEntryClaims) {
  const std::string zip =
      Zip("modes.zip", {File("a.bin", "a", 0777), File("b.bin", "b", 04755), File("c", "c", 0)});
  std::vector<std::string> paths;
  ASSERT_FALSE(op::Unzip(zip, root_ + "/target", paths));
  for (const auto& p : paths) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits as well, so the 04755 entry would fail
    // here if its setuid bit survived.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
  }
}

TEST_F(Unpacking, AnArchiveThatUnpacksBeyondTheCapStops) {
  op::UpdateLimits limits = op::GetUpdateLimits();
  limits.max_unpacked = 1 << 20;
  op::SetUpdateLimits(limits);
  // Two megabytes of zeros pack into a few kilobytes.
  const std::string zip = Zip("bomb.zip", {File("zeros.bin", std::string(2 << 20, '\0'))});
  // The packed file is far below the 1 MiB cap, so the refusal has to come from the unpacked size.
  ASSERT_LT(fs::file_size(zip), 64u * 1024);
  std::vector<std::string> paths;
  const cvnlib::Err err = op::Unzip(zip, root_ + "/target", paths);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("limit"));
  // Several entries together count too.
  const std::string many = Zip("many.zip", {File("a.bin", std::string(600 << 10, 'a')),
                                            File("b.bin", std::string(600 << 10, 'b'))});
  // Each entry is 614400 bytes and passes alone; together they make 1228800, above the cap of
  // 1048576.
  EXPECT_TRUE(op::Unzip(many, root_ + "/target2", paths));
}

TEST_F(Unpacking, AnArchiveThatIsNoZipIsRefused) {
  const std::string path = root_ + "/not.zip";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // Unzip opens the file.
  std::ofstream(path) << "PK but not really";
  std::vector<std::string> paths;
  const cvnlib::Err err = op::Unzip(path, root_ + "/target", paths);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("Update Unzip File Reader Open Failed"));
}

class Transfer : public UpdateTest {
 protected:
  // The hook is cleared before the base teardown, or the next test's transfer would still run it.
  void TearDown() override {
    op::SetTransferFileHookForTest(nullptr);
    UpdateTest::TearDown();
  }
};

// At a split size of 2048 the 4000 bytes of a.bin need two blocks. Cut to 100 bytes, the file
// fails before its first block leaves; with b.bin removed, both blocks of a.bin go out and the
// failure comes at the next file.
TEST_F(Transfer, AFileThatChangesUnderTheTransferFailsWithoutTheFinish) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> hook;
    std::vector<uint8_t> commands;
  };
  const Case cases[] = {
      // The first file is cut short after it was measured.
      {"cut short",
       [](const std::string& p) {
         if (p.ends_with("a.bin")) fs::resize_file(p, 100);
       },
       {}},
      // The second file is gone before it is opened.
      {"gone",
       [](const std::string& p) {
         if (p.ends_with("a.bin")) fs::remove(fs::path(p).parent_path() / "b.bin");
       },
       {0x72, 0x72}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op::SetTransferFileHookForTest(c.hook);
    const std::string zip = Zip("pkg.zip", {File("a.bin", Pattern(4000)), File("b.bin", "b")});
    sim::Script script;
    // A case that expects no commands plays an empty script; otherwise one repeated step answers
    // all its blocks.
    if (!c.commands.empty()) {
      sim::Step blocks = sim::Expect(0x72);
      blocks.big = true;
      blocks.times = static_cast<int>(c.commands.size());
      script.steps.push_back(blocks);
    }
    const cvnlib::Err err =
        Run(script, [&] { return op::UpdateFileTransfer("7", 2048, zip, nullptr); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "009");
    // The exact comparison also proves that no 0x73, the finish, was sent after the failure.
    EXPECT_EQ(Commands(), c.commands);
  }
}

TEST_F(Transfer, TooSmallOrTooLargeBlocksAndAnEmptyPackageSendNothing) {
  const std::string zip = Zip("pkg.zip", {File("a.bin", "a")});
  const std::string empty = Zip("empty.zip", {});
  struct Case {
    std::string zip;
    int64_t split;
  };
  // One byte of the split size is not available for data, so a split of 1 would leave blocks of
  // zero bytes, and taking one from the int64 minimum would overflow. The empty archive comes with
  // a valid size, so the package alone causes that failure.
  const Case cases[] = {{zip, 1},
                        {zip, 0},
                        {zip, -5},
                        {zip, 2 << 20},
                        {empty, 2048},
                        {zip, std::numeric_limits<int64_t>::min()},
                        {zip, std::numeric_limits<int64_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    const cvnlib::Err err =
        Run(sim::Script{}, [&] { return op::UpdateFileTransfer("7", c.split, c.zip, nullptr); });
    EXPECT_TRUE(err);
    EXPECT_TRUE(Commands().empty());
  }
}

TEST_F(Transfer, OfflineUpdateSendsTheZipsNameAndBlocksOfTheSplitSizeLessOne) {
  const std::string content = Pattern(5000, 9);
  const std::string zip = Zip("pkg-561.zip", {File("cvnapp.bin", content)});
  op::BaseResponseJSON result;
  env_.ClearLog();
  ASSERT_FALSE(Run(sim::update::UpdateSession(3), [&] {
    return op::OfflineUpdateTransfer("pos_update", zip, "pkg-561.zip", 2048, result);
  }));
  EXPECT_THAT(Commands(), ElementsAre(0x71, 0x72, 0x72, 0x72, 0x73));
  const auto frames = Frames();
  EXPECT_EQ(frames[0].list.GetValueByFormat("D701"), "pkg-561.zip");
  EXPECT_EQ(frames[4].list.GetValueByFormat("D701"), "pkg-561.zip");
  const auto blocks = sim::update::Blocks(frames);
  // 5000 bytes at 2047 a block give 2047 + 2047 + 906, hence the three 0x72 commands above.
  EXPECT_EQ(blocks[0].data.size(), 2047u);
  EXPECT_EQ(blocks[1].data.size(), 2047u);
  EXPECT_EQ(blocks[2].data.size(), 906u);
  // The file arrives under its name in upper case, though the archive holds cvnapp.bin.
  EXPECT_TRUE(sim::update::Files(frames).at("CVNAPP.BIN").data == content);
  EXPECT_EQ(result.StatusCode, "ok");
  EXPECT_EQ(result.Ret.at("response_code"), "000");
  EXPECT_EQ(result.Ret.at("response_msg"), "Offline update Success");
  EXPECT_TRUE(Percents().empty());
  int parts = 0;
  for (const auto& line : env_.Log())
    parts += line.find("Send Part Success  ") != std::string::npos;
  // Three blocks produce two of these lines, so the count is not the number of blocks.
  EXPECT_EQ(parts, 2);
  EXPECT_TRUE(env_.LogContains("Update: Change Update mode success"));
}

TEST_F(Transfer, OfflineUpdateModeRefusedIs009) {
  const std::string zip = Zip("pkg.zip", {File("cvnapp.bin", "x")});
  op::BaseResponseJSON result;
  const cvnlib::Err err = Run(sim::Script{{sim::Expect(0x71, sim::Reply::Nak)}}, [&] {
    return op::OfflineUpdateTransfer("pos_update", zip, "pkg.zip", 2048, result);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "009");
  EXPECT_THAT(err->Message, HasSubstr("UpdateModeTransaction SendCmdToTerminal Error : "));
  // A refused mode change ends the update at once: no block and no finish follow.
  EXPECT_THAT(Commands(), ElementsAre(0x71));
}

}  // namespace
}  // namespace updatetest
