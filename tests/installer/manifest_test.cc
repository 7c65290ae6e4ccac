// The manifest of an installed component: what it records, how it is kept and refused, what a
// check finds in a damaged folder, and what the repair plans from it.
#include "installer/engine/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/current.h"
#include "base/hash.h"
#include "common/scoped_sandbox.h"
#include "installer/engine/repair.h"
#include "installer/engine/product_locations.h"

namespace {
namespace fs = std::filesystem;
using installer::CheckDepth;
using installer::ComponentManifest;
using installer::FileProblem;
using installer::ManifestRead;
using testing_support::WriteFile;

// Fixture for an Image component of three files: a 3 MiB image, a script with mode 0750 and a log
// the component writes itself. scope_ makes loc_ the current ProductLocations for free functions
// such as ManifestPath, and it comes after loc_ so it is destroyed first.
class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_.SetProductName("Kelvane");
    root_ = loc_.KindInstallDir(installer::kComponentImage);
    WriteFile(root_ / "system.img", std::string(3 * 1024 * 1024 + 17, 'i'));
    WriteFile(root_ / "bin/tool", "#!/bin/sh\n");
    fs::permissions(root_ / "bin/tool", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteFile(root_ / "logs/today.log", "started\n");
  }
  // Records with an uppercase archive MD5, which the manifest keeps in lowercase; on failure the
  // test is marked failed and an empty manifest is returned, so later checks fail instead of
  // reading absent files.
  ComponentManifest Record() {
    std::string error;
    auto m = installer::RecordComponent("Image", installer::kComponentImage, "12.0.1", "ABCDEF0123456789ABCDEF0123456789",
                                        root_, &error);
    EXPECT_TRUE(m) << error;
    return m.value_or(ComponentManifest{});
  }
  // Checks one component and returns its only result; hashes are compared unless the sizes depth
  // is asked for.
  installer::ComponentCheck Check(const ComponentManifest& m, CheckDepth depth = CheckDepth::kHashes) {
    return installer::CheckComponents({m}, depth).at(0);
  }

  testing_support::ScopedSandbox sb_;
  installer::ProductLocations loc_;
  base::Current<installer::ProductLocations>::Scope scope_{loc_};
  fs::path root_;
};

TEST_F(Manifest, RecordsEachFileWithItsHashSizeAndMode) {
  const ComponentManifest m = Record();
  // Files come in path order, so the indices below are bin/tool, the log and the image.
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.archive_md5, "abcdef0123456789abcdef0123456789");
  EXPECT_EQ(m.files[0].path, "bin/tool");
  EXPECT_EQ(m.files[0].mode, 0750u);
  EXPECT_EQ(m.files[0].sha256, base::HashHex(base::HashKind::kSha256, "#!/bin/sh\n"));
  EXPECT_EQ(m.files[1].path, "logs/today.log");
  // Flagged setup_owned, the log gets no hash.
  EXPECT_TRUE(m.files[1].setup_owned);
  EXPECT_TRUE(m.files[1].sha256.empty());
  EXPECT_EQ(m.files[2].path, "system.img");
  EXPECT_EQ(m.files[2].size, 3u * 1024 * 1024 + 17);
  EXPECT_TRUE(m.files[2].pieces.empty());  // below the piece size: hashed whole

  const installer::ComponentCheck c = Check(m);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.files, 2u);  // the log is listed, not judged
}

TEST_F(Manifest, FilesTheComponentWritesLaterAreNeverJudged) {
  const ComponentManifest m = Record();
  // The log is changed, then deleted, and a file never recorded is added; none of this counts as
  // damage.
  WriteFile(root_ / "logs/today.log", "a much longer log than the one recorded\n");
  fs::remove(root_ / "logs/today.log");
  WriteFile(root_ / "extra.txt", "a file the setup never made");
  EXPECT_TRUE(Check(m).ok());

  struct Case {
    int type;
    const char* path;
    bool owned;
  };
  // logs/a.log, x/cache/y.bin and the store's 5.1/userdata/db are owned; an image's userdata/db,
  // the bare logs name and the recorded system.img are not.
  const Case cases[] = {
      {installer::kComponentImage, "logs/a.log", true},   {installer::kComponentImage, "x/cache/y.bin", true},
      {installer::kComponentStore, "5.1/userdata/db", true}, {installer::kComponentImage, "userdata/db", false},
      {installer::kComponentImage, "logs", false},        {installer::kComponentImage, "system.img", false},
  };
  for (const Case& c : cases) EXPECT_EQ(installer::IsSetupOwned(c.type, c.path), c.owned) << c.path;
}

TEST_F(Manifest, EveryKindOfDamageIsFoundAndNamed) {
  const ComponentManifest m = Record();
  const fs::path img = root_ / "system.img";
  const std::string original = testing_support::ReadFile(img);
  const fs::path outside = sb_.root() / "outside.img";
  // The copy outside has the same bytes, so the link case differs only in being a link and must be
  // named kNotRegular, not a wrong hash.
  WriteFile(outside, original);
  struct Case {
    const char* name;
    std::function<void()> damage;
    FileProblem problem;
    bool sizes_see_it;  // the quick check (sizes and modes) finds it too
  };
  const Case cases[] = {
      {"truncated", [&] { fs::resize_file(img, 1000); }, FileProblem::kWrongSize, true},
      {"byte flipped",
       [&] {
         std::string bytes = original;
         // Flipping one bit keeps the size, so only the hash check sees it.
         bytes[bytes.size() / 2] ^= 0x01;
         WriteFile(img, bytes);
       },
       FileProblem::kWrongHash, false},
      {"deleted", [&] { fs::remove(img); }, FileProblem::kMissing, true},
      {"link to a file outside",
       [&] {
         fs::remove(img);
         fs::create_symlink(outside, img);
       },
       FileProblem::kNotRegular, true},
      {"mode widened", [&] { fs::permissions(img, fs::perms::others_write, fs::perm_options::add); }, FileProblem::kWrongMode,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const installer::ComponentCheck full = Check(m);
    ASSERT_EQ(full.findings.size(), 1u);
    EXPECT_EQ(full.findings[0].path, "system.img");
    EXPECT_EQ(full.findings[0].problem, c.problem);
    // The sizes depth reports damage exactly in the cases marked as seen by it.
    EXPECT_EQ(Check(m, CheckDepth::kSizes).ok(), !c.sizes_see_it);
    // Removing first keeps the rewrite from following the planted link into the outside copy;
    // putting back the recorded mode undoes the widened mode, so each case starts from an intact
    // folder.
    fs::remove(img);
    WriteFile(img, original);
    fs::permissions(img, static_cast<fs::perms>(m.files[2].mode), fs::perm_options::replace);
    EXPECT_TRUE(Check(m).ok());
  }
}

TEST_F(Manifest, ALargeFileIsCheckedInPiecesAndReportedOnce) {
  // Two full pieces and 5 bytes, so the file is recorded as three pieces.
  const uint64_t size = 2 * installer::kManifestPieceSize + 5;
  {
    std::ofstream out(root_ / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t at = 0; at < size; at += block.size()) {
      // The first byte of each 4096-byte page holds its page number, so the pieces differ from
      // each other.
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((at + i) / 4096);
      // The last write is cut to the bytes still missing.
      out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - at)));
    }
  }
  const ComponentManifest m = Record();
  auto big = std::find_if(m.files.begin(), m.files.end(), [](const auto& f) { return f.path == "big.bin"; });
  ASSERT_NE(big, m.files.end());
  EXPECT_EQ(big->pieces.size(), 3u);
  // The whole-file hash is kept as well as the pieces.
  EXPECT_EQ(big->sha256, *base::HashFileHex(base::HashKind::kSha256, root_ / "big.bin"));
  EXPECT_TRUE(Check(m).ok());

  // Two pieces damaged: one finding.
  {
    std::fstream f(root_ / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    // One byte in the second piece and one in the third.
    for (uint64_t at : {installer::kManifestPieceSize + 10, 2 * installer::kManifestPieceSize + 1}) {
      f.seekp(static_cast<std::streamoff>(at));
      f.put('\x7f');
    }
  }
  uint64_t last_done = 0, last_total = 0;
  // The progress callback receives bytes done and the total; only its last call is kept.
  const auto checks = installer::CheckComponents({m}, CheckDepth::kHashes, [&](uint64_t done, uint64_t total) {
    last_done = done;
    last_total = total;
  });
  ASSERT_EQ(checks[0].findings.size(), 1u);
  EXPECT_EQ(checks[0].findings[0].path, "big.bin");
  EXPECT_EQ(checks[0].findings[0].problem, FileProblem::kWrongHash);
  // The total is the component's byte count.
  EXPECT_EQ(last_total, m.files.size() > 0 ? checks[0].bytes : 0);
  EXPECT_EQ(last_done, last_total);  // every byte hashed, each once
}

TEST_F(Manifest, WrittenAndReadBackThroughTheChecks) {
  const ComponentManifest m = Record();
  ASSERT_TRUE(installer::WriteManifest(m).ok());
  const fs::path file = installer::ManifestPath("Image");
  // Manifests live under the install path as Manifests/<name>.json and are written with mode 0644.
  EXPECT_EQ(file, loc_.InstallPath() / "Manifests/Image.json");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  ManifestRead r = installer::ReadManifest("Image");
  ASSERT_EQ(r.state, ManifestRead::State::kOk) << r.message;
  // The manifest read back must give the same JSON as the recorded one.
  EXPECT_EQ(installer::ManifestToJson(*r.manifest), installer::ManifestToJson(m));
  EXPECT_EQ(installer::ListManifests(), std::vector<std::string>{"Image"});
  EXPECT_EQ(installer::ReadManifest("KelvaneBox").state, ManifestRead::State::kMissing);
  ASSERT_TRUE(installer::RemoveManifest("Image").ok());
  EXPECT_FALSE(fs::exists(file));
  // Removing a manifest that is already gone still succeeds.
  EXPECT_TRUE(installer::RemoveManifest("Image").ok());
}

TEST_F(Manifest, APlantedOrDamagedManifestIsRefusedWithItsReason) {
  const ComponentManifest m = Record();
  ASSERT_TRUE(installer::WriteManifest(m).ok());
  const fs::path file = installer::ManifestPath("Image");
  const std::string good = testing_support::ReadFile(file);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* said;  // part of the message
  };
  std::string escaping = good;
  // Replaces the quoted bin/tool, 10 characters with its quotes, by a path that climbs out of the
  // folder.
  escaping.replace(escaping.find("\"bin/tool\""), 10, "\"../../../etc/shadow\"");
  std::vector<Case> cases = {
      {"bad JSON", [&] { WriteFile(file, good.substr(0, good.size() / 2)); }, "not JSON"},
      {"a link",
       [&] {
         WriteFile(sb_.root() / "elsewhere.json", good);
         fs::remove(file);
         fs::create_symlink(sb_.root() / "elsewhere.json", file);
       },
       "link"},
      {"open to others", [&] { fs::permissions(file, fs::perms::others_write, fs::perm_options::add); }, "writable by group or others"},
      {"a path out of the folder", [&] { WriteFile(file, escaping); }, "leaves the component's folder"},
      {"another component's", [&] { WriteFile(file, std::string(good).replace(good.find("\"Image\""), 7, "\"Other\"")); },
       "names the component Other"},
  };
  // Only root may give the file to another owner, so this case is added only when running as root.
  if (geteuid() == 0) cases.push_back({"another user's", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }, "belongs"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const ManifestRead r = installer::ReadManifest("Image");
    EXPECT_EQ(r.state, ManifestRead::State::kRefused);
    EXPECT_FALSE(r.manifest);
    EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
    // Removing first clears a planted link or a widened mode before the manifest is written again
    // for the next case.
    fs::remove(file);
    ASSERT_TRUE(installer::WriteManifest(m).ok());
  }
}

TEST_F(Manifest, ThePlanSetsUpAgainOnlyWhatDiffersOrCannotBeTrusted) {
  const ComponentManifest image = Record();
  ASSERT_TRUE(installer::WriteManifest(image).ok());
  const fs::path box_root = loc_.KindInstallDir(installer::kComponentBox);
  WriteFile(box_root / "runtime.bin", "runtime");
  auto box = installer::RecordComponent("KelvaneBox", installer::kComponentBox, "2.4", "11111111111111111111111111111111", box_root);
  ASSERT_TRUE(box);
  ASSERT_TRUE(installer::WriteManifest(*box).ok());
  // The box and image entries match what was recorded; the store has no manifest.
  const std::vector<data::Component> release = {
      {0, installer::kComponentStore, "KelvaneStore", "", "22222222222222222222222222222222", "5.1"},
      {0, installer::kComponentBox, "KelvaneBox", "", "11111111111111111111111111111111", "2.4"},
      {0, installer::kComponentImage, "Image", "", "abcdef0123456789abcdef0123456789", "12.0.1"},
  };
  // Only the names to set up again are compared.
  auto names = [](const installer::RepairPlan& p) { return p.reinstall; };

  installer::InstalledCheck check = installer::CheckInstalled(CheckDepth::kHashes);
  EXPECT_TRUE(check.AllIntact());
  // The store has no manifest (installed before manifests were kept).
  EXPECT_EQ(names(installer::PlanRepair(check, release)), std::vector<std::string>{"KelvaneStore"});

  // A 10-byte image is found even at the sizes depth; the plan lists components in release order.
  fs::resize_file(root_ / "system.img", 10);
  check = installer::CheckInstalled(CheckDepth::kSizes);
  EXPECT_EQ(check.Damaged(), std::vector<std::string>{"Image"});
  EXPECT_EQ(names(installer::PlanRepair(check, release)), (std::vector<std::string>{"KelvaneStore", "Image"}));

  // A newer runtime in the release is set up again too.
  auto newer = release;
  // Only the box's MD5 changes, so the box differs from its manifest and is set up again though
  // intact.
  newer[1].md5 = "33333333333333333333333333333333";
  const installer::RepairPlan plan = installer::PlanRepair(check, newer);
  EXPECT_EQ(names(plan), (std::vector<std::string>{"KelvaneStore", "KelvaneBox", "Image"}));
  // reasons pairs with reinstall, so index 1 explains the box.
  EXPECT_NE(plan.reasons[1].find("the release has 33333333333333333333333333333333"), std::string::npos);

  // One manifest that cannot be trusted: everything is set up again.
  WriteFile(installer::ManifestPath("KelvaneBox"), "{");
  check = installer::CheckInstalled(CheckDepth::kSizes);
  ASSERT_EQ(check.refused.size(), 1u);
  const installer::RepairPlan full = installer::PlanRepair(check, release);
  EXPECT_TRUE(full.full);
  EXPECT_EQ(names(full).size(), 3u);
  // One line per damaged or refused component; the image counts 2 files because its setup_owned
  // log is left out.
  const auto lines = installer::DescribeCheck(check);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Image: 1 of 2 files differ: system.img (wrong size)");
  EXPECT_NE(lines[1].find("KelvaneBox: manifest refused"), std::string::npos) << lines[1];
}

}  // namespace
