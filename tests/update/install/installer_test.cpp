// Installer hand-off: package kinds, argument lists, ZIP extraction and temporary
// directories, with recording hooks. Each platform's "open" starting real programs is in
// open_program_<platform>_test.cpp.
#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"
#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "update/install/setup_program_installer.h"
#include "update/install/zip_extract.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using testing::hand_off_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ZipEntry;

// Pins how many leading bytes each kind needs: two for MZ, four for the PK markers, eight for the
// MSI signature. One byte short gives nullopt, as "M", "PK\x03" and the seven-byte MSI prefix
// show, and so does empty input. A marker may also follow the four bytes PK00. MZ in front settles
// the kind, so "MZPK\x03\x04" is Nsis although a ZIP marker comes after it.
TEST(PackageKind, RecognisedFromTheFirstBytes) {
  using std::string_literals::operator""s;
  const struct {
    std::string bytes;
    // nullopt stands for bytes of no known kind, which the hand-off answers with "invalid updater
    // binary format".
    std::optional<PackageKind> kind;
  } cases[] = {
      {"PK\x03\x04rest"s, PackageKind::Zip},
      {"PK\x05\x06"s, PackageKind::Zip},
      {"PK\x07\x08"s, PackageKind::Zip},
      {"PK00PK\x03\x04"s, PackageKind::Zip},
      {"PK00PK\x03"s, std::nullopt},
      {"PK\x03"s, std::nullopt},
      {"MZ"s, PackageKind::Nsis},
      {"MZPK\x03\x04"s, PackageKind::Nsis},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi"s, PackageKind::Msi},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt},
      {"M"s, std::nullopt},
      {""s, std::nullopt},
      {"#!/bin/sh"s, std::nullopt},
  };
  // The comparison is between two optionals, so an expected nullopt matches only an empty result.
  for (const auto& c : cases) EXPECT_EQ(package_kind(c.bytes), c.kind) << c.bytes;
}

// Joins with single spaces so that a whole argument list can be compared as one text. The borders
// between items are lost: {"a b"} and {"a", "b"} both give "a b".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// Both builders take the mode, the arguments for the program to be launched, then extra arguments
// for the installer itself. The expected texts fix the order of the parts as well as their
// spelling.
TEST(InstallerArguments, FollowTheInstallMode) {
  const std::vector<std::string> none;
  EXPECT_EQ(joined(nsis_arguments(InstallMode::Passive, none, none)), "/P /R /UPDATE /ARGS");
  EXPECT_EQ(joined(nsis_arguments(InstallMode::Quiet, none, none)), "/S /R /UPDATE /ARGS");
  // BasicUi drops /R along with the mode flag, so only the part common to the three modes is left.
  EXPECT_EQ(joined(nsis_arguments(InstallMode::BasicUi, none, none)), "/UPDATE /ARGS");
  // The program's arguments follow /ARGS as they are, without quotes around "a b", and the
  // installer's extra argument comes last.
  EXPECT_EQ(joined(nsis_arguments(InstallMode::Passive, {"--name=a b", "-v"}, {"/D=x"})),
            "/P /R /UPDATE /ARGS --name=a b -v /D=x");

  // The package path arrives already quoted and is put after /i unchanged. With no program
  // arguments LAUNCHAPPARGS is still given, as an empty quoted value.
  EXPECT_EQ(joined(msi_arguments("\"C:\\t\\p.msi\"", InstallMode::Passive, none, none)),
            "/i \"C:\\t\\p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(joined(msi_arguments("\"p.msi\"", InstallMode::Quiet, none, none)),
            "/i \"p.msi\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  // Extra installer arguments stand before AUTOLAUNCHAPP here, unlike the NSIS list, where they
  // end the line.
  EXPECT_EQ(joined(msi_arguments("\"p.msi\"", InstallMode::BasicUi, none, {"ALLUSERS=1"})),
            "/i \"p.msi\" /qb+ /promptrestart ALLUSERS=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  // LAUNCHAPPARGS is one quoted value, so quotes inside it are doubled: --name=a b becomes
  // --name=""a b"", and the outer pair of quotes then makes three at the end.
  EXPECT_EQ(joined(msi_arguments("\"p.msi\"", InstallMode::Passive, {"--name=a b"}, none)),
            "/i \"p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--name=\"\"a b\"\"\"");
  // Each argument is escaped by itself and the results are joined by a space inside the one quoted
  // value: -v stays bare and x y becomes ""x y"".
  EXPECT_EQ(joined(msi_arguments("\"p.msi\"", InstallMode::Passive, {"-v", "x y"}, none)),
            "/i \"p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"-v \"\"x y\"\"\"");
}

// Text without a space or a quote passes unchanged, while an empty argument becomes an empty pair
// of doubled quotes so that it is not lost. An argument that starts with a dash is split at its
// first "=", and only the value is quoted: -k=a=b c gives -k=""a=b c"". A quote inside the text
// becomes four, so --q=" ends in eight: two to open, four for the quote, two to close. Without an
// "=", as in -x", the whole argument is wrapped.
TEST(InstallerArguments, EscapesLaunchArguments) {
  const struct {
    std::string argument, escaped;
  } cases[] = {
      {"", "\"\"\"\""},
      {"plain", "plain"},
      {"--name=value", "--name=value"},
      {"--name=a b", "--name=\"\"a b\"\""},
      {"-k=a=b c", "-k=\"\"a=b c\"\""},
      {"a b", "\"\"a b\"\""},
      {"say \"hi\"", "\"\"say \"\"\"\"hi\"\"\"\"\"\""},
      {"-x\"", "\"\"-x\"\"\"\"\"\""},
      {"--q=\"", "--q=\"\"\"\"\"\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_launch_argument(c.argument), c.escaped) << c.argument;
}

// The full path is built only from a usable system root. An unset variable, or one holding the
// byte 0xFF, which cannot occur in UTF-8, falls back to the bare program name.
TEST(InstallerArguments, MsiexecFromSystemRoot) {
  EXPECT_EQ(msiexec_path("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path("C:\\\xff"), "msiexec.exe");
}

// Hand-off with recording hooks and the temporary folder pointed at a scratch directory.
class HandOff : public ::testing::Test {
 protected:
  // SYSTEMROOT is removed so that msiexec_path gives the bare "msiexec.exe" on every machine,
  // whatever its own environment holds.
  HandOff() : tmpdir_(testing::kTempFolderVariable, path_text(scratch_.path())), systemroot_("SYSTEMROOT", std::nullopt) {
    // The product name starts the names of the attempt folder and of the installer file, and
    // attempt_dirs_in looks for it as a prefix.
    install_.product_name = "Tessaly";
    version_ = Version::parse("1.2.3").value();
    // 1 << 20 is 1048576 bytes, the figure quoted in the refusal of the archive with zeros.bin.
    install_.max_package_size = 1 << 20;
    // Filled in the body because calls_, program_ and parameters_ are declared after hooks_ and do
    // not exist yet while the initializers run.
    hooks_ = testing::recording_hooks(calls_, program_, parameters_);
  }

  std::vector<std::filesystem::path> attempt_dirs() const { return attempt_dirs_in(scratch_.path()); }
  // Returns the folders sorted, since a listing has no promised order and one test compares two
  // results directly. A parent that cannot be listed gives an empty list.
  static std::vector<std::filesystem::path> attempt_dirs_in(const std::filesystem::path& parent) {
    std::vector<std::filesystem::path> dirs;
    // The platform's listing: the C library's on Windows fails in a folder past 260 characters.
    for (const auto& entry : platform::list_folder(parent).value_or(std::vector<platform::FolderEntry>{})) {
      // The prefix leaves out whatever else a test puts beside the attempts, such as package.zip
      // and out.
      if (path_text(entry.name).starts_with("Tessaly-")) dirs.push_back(parent / entry.name);
    }
    std::ranges::sort(dirs);
    return dirs;
  }

  // Everything written into the only attempt directory, as relative paths.
  std::vector<std::filesystem::path> written() const {
    std::vector<std::filesystem::path> names;
    const auto dirs = attempt_dirs();
    // With no attempt folder or several, the result is one made-up name carrying the count. A
    // comparison then fails and shows the reason, and dirs[0] is not touched when the list is
    // empty.
    if (dirs.size() != 1) return {"<" + std::to_string(dirs.size()) + " attempt dirs>"};
    // The iterator reports folders as well as files, which is why expected lists name "bin" beside
    // "bin/helper.exe".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dirs[0])) {
      names.push_back(std::filesystem::relative(entry.path(), dirs[0]));
    }
    std::ranges::sort(names);
    return names;
  }

  // The hook calls of a successful hand-off, in order: the backend is stopped and the cleanup done
  // before the installer is opened, and the exit comes last. A refused hand-off is expected to
  // leave calls_ empty instead.
  const std::vector<std::string> kStarted{"stop_backend", "cleanup_before_exit", "open", "exit 0"};

  // Must stay declared before tmpdir_: members are initialized in declaration order, and tmpdir_
  // takes its value from scratch_.path().
  TempDir scratch_;
  ScopedEnv tmpdir_;
  ScopedEnv systemroot_;
  InstallSettings install_;
  Version version_;
  SetupProgramParts hooks_;
  // Grows across attempts within one test, so a test that hands off more than once clears it
  // before comparing with kStarted.
  std::vector<std::string> calls_;
  // What "open" was given. These are not cleared between attempts, so they speak for the latest
  // one only once calls_ shows that it started something.
  std::string program_, parameters_;
};

TEST_F(HandOff, WritesAnNsisInstallerIntoAPrivateDirectoryAndStartsIt) {
  const std::string package = "MZ installer bytes";
  ASSERT_TRUE(hand_off_bytes(package, version_, install_, hooks_));
  EXPECT_EQ(calls_, kStarted);

  const auto dirs = attempt_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The last six characters differ from one attempt to the next, so the name is matched by
  // pattern; the dots of the version are escaped to match only dots.
  EXPECT_TRUE(std::regex_match(path_text(dirs[0].filename()), std::regex("Tessaly-1\\.2\\.3-updater-[A-Za-z0-9]{6}")))
      << path_text(dirs[0]);
  // Windows has no permission bits: the folder takes the rules of the user's temporary folder.
  if (const auto mode = testing::unix_mode(dirs[0])) {
    // 0700 gives access to the owner alone.
    EXPECT_EQ(*mode, 0700u);
  }

  // The extension follows the recognised kind: MZ bytes are stored as .exe, while the MSI
  // signature leads to .msi in PassesTheProgramArgumentsOn.
  const auto installer = dirs[0] / "Tessaly-1.2.3-installer.exe";
  EXPECT_EQ(program_, path_text(installer));
  EXPECT_EQ(parameters_, "/P /R /UPDATE /ARGS");
  EXPECT_EQ(testing::read_file(installer), package);
}

// With the system's check of code signatures (a double of it here), a setup program is
// started only when signed by the running program's publisher, or the one configured; the
// running program's own path is read first. A refusal starts nothing and keeps no folder.
TEST_F(HandOff, StartsOnlyAnInstallerSignedByTheProgramsPublisher) {
  using platform::CodeSignature;
  using State = CodeSignature::State;
  // The signature double below needs this path to tell the running program from the downloaded
  // installer.
  const auto program = platform::executable_path();
  ASSERT_TRUE(program) << program.error();
  struct Case {
    // What the double reports for the installer file; the running program's signature is the same
    // in every case.
    CodeSignature installer;
    // Empty means that the publisher of the running program is required. A name given here takes
    // its place, as the last case shows: an installer signed like the program is refused because
    // Mallowfen is configured.
    std::string configured;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {{State::Trusted, "Tessaly Test Publisher", ""}, "", std::nullopt},
      {{State::Trusted, "Someone Else", ""}, "",
       "the installer is not signed by Tessaly Test Publisher (signed by Someone Else)"},
      {{State::Unsigned, "", ""}, "", "the installer is not signed"},
      {{State::Trusted, "Tessaly Test Publisher", ""}, "Mallowfen",
       "the installer is not signed by Mallowfen (signed by Tessaly Test Publisher)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installer.publisher + " / " + c.configured);
    calls_.clear();
    install_.publisher = c.configured;
    std::vector<std::filesystem::path> read;
    std::vector<std::string> records;
    // Called with the accepted publisher. The refused cases expect no record at all.
    hooks_.record_publisher = [&records](const std::string& result) { records.push_back(result); };
    // Built anew in each round, after the publisher and the recording hook have been set for the
    // case. The third argument stands in for the system's signature check and notes each file it
    // is asked about.
    SetupProgramInstaller installer(hooks_, install_, [&](const std::filesystem::path& file) {
      read.push_back(file);
      return file == *program ? CodeSignature{State::Trusted, "Tessaly Test Publisher", ""} : c.installer;
    });
    auto result = hand_off_bytes("MZ installer bytes", version_, install_.product_name, installer);
    // Two reads are expected in every case, so the running program's signature is read even when a
    // configured publisher decides.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], *program);
    EXPECT_EQ(path_text(read[1].filename()), "Tessaly-1.2.3-installer.exe");
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refusal);
      EXPECT_TRUE(calls_.empty());
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(calls_, kStarted);
      EXPECT_EQ(records, std::vector<std::string>{"signed by Tessaly Test Publisher"});
    }
  }
  // Four attempts were made in the same temporary folder, and only the first case started its
  // installer.
  EXPECT_EQ(attempt_dirs().size(), 1u) << "only the started installer's folder stays";
}

TEST_F(HandOff, PassesTheProgramArgumentsOn) {
  install_.program_args = {"--name=a b"};
  ASSERT_TRUE(hand_off_bytes("MZ", version_, install_, hooks_));
  EXPECT_EQ(parameters_, "/P /R /UPDATE /ARGS --name=a b");

  // The second hand-off goes through msiexec with the same settings, to show the other way of
  // passing the arguments on. The NSIS attempt's folder is still there, hence two folders below.
  calls_.clear();
  const std::string msi = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi";
  ASSERT_TRUE(hand_off_bytes(msi, version_, install_, hooks_));
  EXPECT_EQ(calls_, kStarted);
  const auto dirs = attempt_dirs();
  ASSERT_EQ(dirs.size(), 2u) << "a new directory for every attempt";
  const auto installer = (dirs[0] / "Tessaly-1.2.3-installer.msi");
  const auto other = (dirs[1] / "Tessaly-1.2.3-installer.msi");
  // The folders sort by their random endings, so either may be the MSI attempt; the one holding
  // the .msi file is picked.
  const auto path = std::filesystem::exists(installer) ? installer : other;
  EXPECT_EQ(testing::read_file(path), msi);
  EXPECT_EQ(program_, "msiexec.exe");
  EXPECT_EQ(parameters_, "/i \"" + path_text(path) +
                             "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--name=\"\"a b\"\"\"");
}

TEST_F(HandOff, MsiexecComesFromSystemRoot) {
  // Overrides the removal made by the fixture for this test alone.
  ScopedEnv root("SYSTEMROOT", "C:\\Windows");
  ASSERT_TRUE(hand_off_bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", version_, install_, hooks_));
  EXPECT_EQ(program_, "C:\\Windows\\System32\\msiexec.exe");
}

// The kind is checked before any folder is made, so there is nothing to clean up afterwards.
TEST_F(HandOff, RefusesAnUnknownPackageBeforeMakingAnything) {
  auto result = hand_off_bytes("#!/bin/sh\necho hi\n", version_, install_, hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid updater binary format");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(attempt_dirs().empty());
}

TEST_F(HandOff, UnusableTemporaryDirectoryIsAnIoError) {
  ScopedEnv missing(testing::kTempFolderVariable, path_text(scratch_.path() / "missing"));
  auto result = hand_off_bytes("MZ", version_, install_, hooks_);
  ASSERT_FALSE(result);
  // The system's wording differs between platforms, so only the closing "(os error N)" is fixed.
  EXPECT_TRUE(std::regex_match(result.error(), std::regex(".+ \\(os error [0-9]+\\)"))) << result.error();
  EXPECT_TRUE(calls_.empty());
}

// Only names at the top of the archive count: z.exe is taken although sub/x.exe comes before it.
// The order of entries does not decide either, since a.msi is taken although b.exe is stored
// first.
TEST_F(HandOff, TakesTheFirstTopLevelInstallerOfAnArchive) {
  const struct {
    std::vector<ZipEntry> entries;
    std::string installer;  // relative to the attempt directory
    // Selects the expected command: msiexec with the path after /i, or the installer started
    // directly.
    bool msi;
  } cases[] = {
      {{{.name = "readme.txt", .data = "hi"}, {.name = "setup.exe", .data = "MZ"}}, "setup.exe", false},
      {{{.name = "b.exe", .data = "MZ"}, {.name = "a.msi", .data = "msi"}}, "a.msi", true},
      {{{.name = "sub/", .data = ""}, {.name = "sub/x.exe", .data = "MZ"}, {.name = "z.exe", .data = "MZ"}}, "z.exe", false},
  };
  for (const auto& c : cases) {
    // A scratch folder for each case means that it holds just one attempt, so the first entry of
    // the directory iterator below is the attempt folder.
    TempDir scratch;
    ScopedEnv tmpdir(testing::kTempFolderVariable, path_text(scratch.path()));
    calls_.clear();
    ASSERT_TRUE(hand_off_bytes(testing::make_zip(c.entries), version_, install_, hooks_)) << c.installer;
    EXPECT_EQ(calls_, kStarted);
    const auto dir = std::filesystem::directory_iterator(scratch.path())->path();
    const auto installer = dir / c.installer;
    if (c.msi) {
      EXPECT_EQ(program_, "msiexec.exe");
      EXPECT_EQ(parameters_, "/i \"" + path_text(installer) +
                                 "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    } else {
      EXPECT_EQ(program_, path_text(installer));
      EXPECT_EQ(parameters_, "/P /R /UPDATE /ARGS");
    }
    // The whole archive must be unpacked, not only the installer, because a setup program may need
    // the files beside it. Names ending in "/" are folders and have no bytes to compare.
    for (const auto& entry : c.entries) {
      if (!entry.name.ends_with('/')) {
        EXPECT_EQ(testing::read_file(dir / entry.name), entry.data) << entry.name;
      }
    }
  }
}

TEST_F(HandOff, ExtractsAnArchiveMadeByTheZipTool) {
  ASSERT_TRUE(hand_off_bytes(testing::zip_tool_made("tree.zip"), version_, install_, hooks_));
  EXPECT_EQ(calls_, kStarted);
  ASSERT_EQ(attempt_dirs().size(), 1u);
  EXPECT_EQ(program_, path_text(attempt_dirs()[0] / "Tessaly-setup.exe"));
  // The complete listing also proves that the archive itself does not stay in the attempt folder.
  EXPECT_EQ(written(), (std::vector<std::filesystem::path>{"Tessaly-setup.exe", "bin", "bin/helper.exe"}));
  EXPECT_EQ(testing::read_file(attempt_dirs()[0] / "bin" / "helper.exe"), "MZ helper");
}

// The names are UTF-8 and keep every letter on disk (the system's narrow code page would not).
TEST_F(HandOff, ExtractsNamesAsUtf8) {
  ASSERT_TRUE(hand_off_bytes(testing::zip_tool_made("names.zip"), version_, install_, hooks_));
  EXPECT_EQ(calls_, kStarted);
  ASSERT_EQ(attempt_dirs().size(), 1u);
  // The name goes through path_from_text because a path built from a narrow string would be read
  // in the system's code page on Windows.
  const auto installer = attempt_dirs()[0] / path_from_text("Einrichtung für Zoë.exe");
  EXPECT_EQ(program_, path_text(installer));
  EXPECT_EQ(testing::read_file(installer), "MZ setup");
  EXPECT_EQ(written(), (std::vector<std::filesystem::path>{path_from_text("Einrichtung für Zoë.exe"),
                                                           path_from_text("Übersetzungen"),
                                                           path_from_text("Übersetzungen/日本語.txt")}));
  EXPECT_EQ(testing::read_file(attempt_dirs()[0] / path_from_text("Übersetzungen/日本語.txt")), "はい");
}

// A temporary folder longer than 260 characters, and entries deeper than the C library's
// listing reaches: the installer is found and started; a refused archive goes with all that
// was unpacked.
TEST_F(HandOff, WorksInATemporaryFolderPast260Characters) {
  const auto long_temp = scratch_.path() / testing::long_folders();
  std::filesystem::create_directories(long_temp);
  // From here on the attempts land in long_temp, so the test lists that folder with
  // attempt_dirs_in; attempt_dirs() looks directly under scratch_.
  ScopedEnv tmpdir(testing::kTempFolderVariable, path_text(long_temp));
  // Built with forward slashes, the separator of ZIP entry names, and ending in one so that a file
  // name can be appended.
  std::string deep;
  for (const auto& folder : testing::long_folders(12)) deep += path_text(folder) + "/";

  ASSERT_TRUE(hand_off_bytes(testing::make_zip({{.name = deep + "helper.dll", .data = "helper"},
                                                {.name = "setup.exe", .data = "MZ"}}),
                             version_, install_, hooks_));
  EXPECT_EQ(calls_, kStarted);
  auto dirs = attempt_dirs_in(long_temp);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(program_, path_text(dirs[0] / "setup.exe"));
  EXPECT_EQ(testing::read_file(dirs[0] / path_from_text(deep) / "helper.dll"), "helper");

  calls_.clear();
  auto refused = hand_off_bytes(testing::make_zip({{.name = deep + "readme.txt", .data = "no installer"}}), version_, install_, hooks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "binary for the current target not found in the archive");
  // The same list as before the refusal: the new attempt's folder is gone, and the folder of the
  // started installer is untouched.
  EXPECT_EQ(attempt_dirs_in(long_temp), dirs);
}

// An installer must be a file at the top level with its extension in lower case. SETUP.EXE and
// setup.Msi therefore do not count, and neither does a folder named setup.exe/.
TEST_F(HandOff, RefusesArchivesWithoutATopLevelInstaller) {
  for (const auto& entries : std::vector<std::vector<ZipEntry>>{
           {{.name = "sub/setup.exe", .data = "MZ"}},
           {{.name = "SETUP.EXE", .data = "MZ"}},
           {{.name = "setup.Msi", .data = "msi"}, {.name = "notes.txt", .data = "n"}},
           {{.name = "setup.exe/", .data = ""}},
       }) {
    calls_.clear();
    auto result = hand_off_bytes(testing::make_zip(entries), version_, install_, hooks_);
    ASSERT_FALSE(result) << entries[0].name;
    EXPECT_EQ(result.error(), "binary for the current target not found in the archive");
    EXPECT_TRUE(calls_.empty());
  }
  EXPECT_TRUE(attempt_dirs().empty()) << "every failed hand-off removes its folder";
}

// Each archive is tried twice: straight through extract_zip, where the output folder must stay
// empty, and through the whole hand-off, where the same error must come out. Rows that begin with
// ok.exe put an acceptable entry first, so an empty folder shows that the entries are checked
// before the first write. Backslashes and drive letters are refused on every platform, also where
// they would be ordinary characters of a file name.
TEST_F(HandOff, RefusesUnsafeArchivesBeforeWritingAnything) {
  // 2 << 20 is 2097152 bytes, twice the limit of 1048576 that the fixture sets for the contents
  // together.
  std::string zeros(2 << 20, '\0');
  const struct {
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {{{.name = "ok.exe", .data = "MZ"}, {.name = "../evil.exe", .data = "MZ"}},
       "invalid Zip archive: entry ../evil.exe leaves the extraction directory"},
      {{{.name = "ok.exe", .data = "MZ"}, {.name = "sub/../../evil.exe", .data = "MZ"}},
       "invalid Zip archive: entry sub/../../evil.exe leaves the extraction directory"},
      {{{.name = "/tmp/evil.exe", .data = "MZ"}}, "invalid Zip archive: entry /tmp/evil.exe leaves the extraction directory"},
      {{{.name = "..\\evil.exe", .data = "MZ"}}, "invalid Zip archive: entry ..\\evil.exe leaves the extraction directory"},
      {{{.name = "C:evil.exe", .data = "MZ"}}, "invalid Zip archive: entry C:evil.exe leaves the extraction directory"},
      {{{.name = "ok.exe", .data = "MZ"}, {.name = "link.exe", .data = "/bin/sh", .unix_mode = 0120777}},
       "unsupported Zip archive: entry link.exe is a symbolic link or a special file"},
      {{{.name = "ok.exe", .data = "MZ"}, {.name = "secret.exe", .data = "MZ", .encrypted = true}},
       "unsupported Zip archive: No password provided"},
      {{{.name = "ok.exe", .data = "MZ"}, {.name = "zeros.bin", .data = zeros}},
       "unsupported Zip archive: the entries hold more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    testing::write_file(scratch.path() / "package.zip", testing::make_zip(c.entries));
    // Made beforehand, so that is_empty below has a folder to look at even though the extraction
    // is refused.
    std::filesystem::create_directory(scratch.path() / "out");
    auto extracted = extract_zip(scratch.path() / "package.zip", scratch.path() / "out", install_.max_package_size);
    ASSERT_FALSE(extracted) << c.error;
    EXPECT_EQ(extracted.error(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "out")) << c.error;

    // The hand-off leaves nothing behind.
    ScopedEnv tmpdir(testing::kTempFolderVariable, path_text(scratch.path()));
    calls_.clear();
    auto result = hand_off_bytes(testing::make_zip(c.entries), version_, install_, hooks_);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(calls_.empty()) << c.error;
    // package.zip and out are still in this folder; the count covers only names that start with
    // "Tessaly-".
    EXPECT_EQ(attempt_dirs_in(scratch.path()).size(), 0u) << c.error;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.path().parent_path() / "evil.exe"));
}

// The cancel arrives once unpacking has begun: the extraction ends before its next entry or
// the next piece of a large one, not when the archive does, and the installer never starts.
TEST_F(HandOff, AStopWhileUnpackingAnArchiveEndsItThere) {
  // The four data entries come to 16 MiB, so the limit is raised to 64 MiB; under the fixture's 1
  // MiB the archive would be refused for its size, not for the stop.
  install_.max_package_size = 64 << 20;
  std::vector<ZipEntry> entries{{.name = "setup.exe", .data = "MZ"}};
  for (int i = 0; i < 4; ++i) entries.push_back({.name = "data/" + std::to_string(i), .data = std::string(4 << 20, '\0')});
  // The folder is made here and not by hand_off_bytes, so that it still exists after the failure
  // and written() can look into it.
  auto folder = HandOffFolder::make(install_.product_name, version_);
  ASSERT_TRUE(folder) << folder.error();
  testing::write_file(folder->package_file(), testing::make_zip(entries));

  std::stop_source stop;
  std::vector<InstallStep> asked;
  const StepCallback enter = [&](InstallStep step) {
    asked.push_back(step);
    // The callback asks for the stop and still returns true. The step itself is thus accepted, and
    // only the stop token can end the extraction.
    if (step == InstallStep::Unpacking) stop.request_stop();
    return true;
  };
  auto handed = SetupProgramInstaller(hooks_, install_).install(*folder, version_, enter, stop.get_token());
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().kind, ClientErrorKind::Cancelled);
  EXPECT_EQ(handed.error().text, "the download was cancelled");
  EXPECT_EQ(asked, std::vector<InstallStep>{InstallStep::Unpacking}) << "the extraction ran to its end";
  EXPECT_TRUE(calls_.empty());
  // The package file may still lie in the folder, so the check is for unpacked names only. "data"
  // would appear as a folder as soon as one of the large entries was begun.
  for (const auto& name : written()) {
    EXPECT_FALSE(name == "setup.exe" || name == "data") << name << " was unpacked after the stop";
  }
}

TEST_F(HandOff, RefusesSymbolicLinksMadeByTheZipTool) {
  auto result = hand_off_bytes(testing::zip_tool_made("link.zip"), version_, install_, hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unsupported Zip archive: entry link.exe is a symbolic link or a special file");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(HandOff, RefusesDuplicateNames) {
  // libzip will not write two entries of one name; rename the second in the bytes.
  std::string archive = testing::make_zip({{.name = "a.exe", .data = "MZ one"}, {.name = "b.exe", .data = "MZ two"}});
  // A ZIP file holds each name twice, in the entry's own header and in the central directory, so
  // the loop changes every occurrence. The new name has the same length, which keeps all offsets
  // right, and the checksum covers only the data.
  for (size_t at = archive.find("b.exe"); at != std::string::npos; at = archive.find("b.exe", at)) archive[at] = 'a';
  auto result = hand_off_bytes(archive, version_, install_, hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid Zip archive: duplicate entry names");

  // Two names for one path.
  result = hand_off_bytes(testing::make_zip({{.name = "x/a.exe", .data = "MZ one"}, {.name = "x/./a.exe", .data = "MZ two"}}),
                    version_, install_, hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid Zip archive: duplicate entry x/./a.exe");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(HandOff, MapsArchiveReaderErrors) {
  // The four marker bytes are enough to pass as a ZIP package, so the refusal comes from the
  // archive reader and not from the check of the kind.
  auto garbage = hand_off_bytes(std::string("PK\x03\x04", 4) + std::string(100, 'x'), version_, install_, hooks_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "invalid Zip archive: Not a zip archive");

  std::string corrupt = testing::make_zip({{.name = "setup.exe", .data = "MZ the installer"}});
  // Offset 3 from "MZ the" is the "t", and flipping 0x20 makes it "T". The length stays the same,
  // so only the checksum can reveal the change.
  corrupt[corrupt.find("MZ the") + 3] ^= 0x20;  // stored data no longer matches its CRC
  auto crc = hand_off_bytes(corrupt, version_, install_, hooks_);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error(), "invalid Zip archive: CRC error");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(attempt_dirs().empty()) << "partly extracted files are removed";
}

}  // namespace
}  // namespace tsy::update
