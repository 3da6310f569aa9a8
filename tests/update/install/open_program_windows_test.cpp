// The whole hand-off with the real "open" (ShellExecuteExW) under Wine: real installers, built
// when the tests were built, record what they were started with. The NSIS one (makensis)
// writes its command line to a file; the MSI (wixl) is installed by Wine's own msiexec and
// records the properties it was installed with in the registry, then is removed again; a
// probe program writes the show value it was given.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fixture.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/windows_text.h"
#include "update/install/make_installer.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const std::filesystem::path kInstallers = INSTALLERS_DIR;
constexpr wchar_t kRecordKey[] = L"Software\\Mallowfen\\TessalyInstallerRecord";
constexpr auto kPatience = std::chrono::seconds(30);

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A value the MSI recorder wrote; nullopt while there is none.
std::optional<std::string> recorded_property(const wchar_t* name) {
  wchar_t value[4096];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRecordKey, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return platform::narrow(value);
}

class RealInstaller : public ::testing::Test {
 protected:
  RealInstaller()
      : tmp_(testing::kTempFolderVariable, path_text(scratch_.path())),
        record_("TSY_TEST_INSTALLER_RECORD", path_text(record_file_)) {
    install_.product_name = "Tessaly";
    version_ = Version::parse("2.0.0").value();
    install_.program_args = {"--flag", "--name=a b"};
    install_.max_package_size = 1 << 24;
    hooks_ = testing::recording_hooks(calls_, program_, parameters_, platform::open_program);
  }

  // Hands `package` off as the download would; the folder it went to.
  std::filesystem::path hand_off_package(const std::string& package) {
    auto handed = testing::hand_off_bytes(package, version_, install_, hooks_);
    EXPECT_TRUE(handed) << handed.error();
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      if (path_text(entry.path().filename()).starts_with("Tessaly-")) return entry.path();
    }
    return {};
  }

  // The command line the NSIS recorder was started with.
  std::string nsis_command_line() {
    if (!eventually([&] { return std::filesystem::exists(record_file_); })) return "<the installer did not run>";
    const std::string bytes = testing::read_file(record_file_);
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    return platform::narrow(text);
  }

  const std::vector<std::string> kStarted{"stop_backend", "cleanup_before_exit", "open", "exit 0"};

  TempDir scratch_;
  const std::filesystem::path record_file_ = scratch_.path() / "record.txt";
  ScopedEnv tmp_;
  ScopedEnv record_;
  InstallSettings install_;
  Version version_;
  SetupProgramParts hooks_;
  std::vector<std::string> calls_;
  std::string program_, parameters_;
};

TEST_F(RealInstaller, APlainNsisInstallerIsStartedWithTheUpdateArguments) {
  const auto folder = hand_off_package(testing::read_file(kInstallers / "recorder.exe"));
  EXPECT_EQ(calls_, kStarted);
  const auto installer = folder / "Tessaly-2.0.0-installer.exe";
  EXPECT_EQ(program_, path_text(installer));
  EXPECT_EQ(parameters_, "/P /R /UPDATE /ARGS --flag --name=a b");
  EXPECT_EQ(nsis_command_line(), "\"" + path_text(installer) + "\" /P /R /UPDATE /ARGS --flag --name=a b");
  EXPECT_TRUE(std::filesystem::exists(installer)) << "the folder is the installer's now";
}

TEST_F(RealInstaller, AnNsisInstallerInAnArchiveIsStartedFromBesideItsFiles) {
  const auto folder = hand_off_package(testing::make_zip({{.name = "notes.txt", .data = "read me"},
                                                          {.name = "Tessaly-setup.exe",
                                                           .data = testing::read_file(kInstallers / "recorder.exe")}}));
  EXPECT_EQ(calls_, kStarted);
  const auto installer = folder / "Tessaly-setup.exe";
  EXPECT_EQ(program_, path_text(installer));
  EXPECT_EQ(nsis_command_line(), "\"" + path_text(installer) + "\" /P /R /UPDATE /ARGS --flag --name=a b");
  EXPECT_EQ(testing::read_file(folder / "notes.txt"), "read me");
}

// The installer's windows open in the normal state: the start tells it show value 5
// (SW_SHOW), as its startup information shows.
TEST_F(RealInstaller, TheInstallerIsToldShowValueFive) {
  hand_off_package(testing::read_file(path_from_text(SHOW_PROBE_PATH)));
  EXPECT_EQ(calls_, kStarted);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_file_); })) << "the installer did not run";
  EXPECT_EQ(testing::read_file(record_file_), "5");
}

TEST_F(RealInstaller, AnMsiIsInstalledByMsiexecWithTheLaunchProperties) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kRecordKey);
  const auto system_root = platform::process_env()("SYSTEMROOT");
  ASSERT_TRUE(system_root);
  const auto folder = hand_off_package(testing::read_file(kInstallers / "recorder.msi"));
  EXPECT_EQ(calls_, kStarted);
  const auto msi = folder / "Tessaly-2.0.0-installer.msi";
  EXPECT_EQ(program_, *system_root + "\\System32\\msiexec.exe");
  EXPECT_EQ(parameters_, "/i \"" + path_text(msi) +
                             "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--flag --name=\"\"a b\"\"\"");

  ASSERT_TRUE(eventually([] { return recorded_property(L"UILevel").has_value(); })) << "msiexec installed nothing";
  EXPECT_EQ(recorded_property(L"OriginalDatabase"), path_text(msi));
  EXPECT_EQ(recorded_property(L"AUTOLAUNCHAPP"), "True");
  // Windows' msiexec reads a doubled quotation mark inside a quoted value as one, giving
  // `--flag --name="a b"`; Wine's drops both, so under Wine the words arrive without them.
  EXPECT_EQ(recorded_property(L"LAUNCHAPPARGS"), "--flag --name=a b");
  EXPECT_EQ(recorded_property(L"UILevel"), "3") << "/passive: the basic interface";

  // Removed again, so that the next run installs it afresh.
  EXPECT_TRUE(platform::run_to_completion({*system_root + "\\System32\\msiexec.exe", "/x", path_text(msi), "/quiet"},
                                          std::chrono::seconds(60)));
  EXPECT_FALSE(recorded_property(L"UILevel"));
}

}  // namespace
}  // namespace tsy::update
