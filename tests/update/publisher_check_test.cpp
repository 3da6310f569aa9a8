// The installer's publisher: the decision for each state of the running program and the
// installer, and the check's reading and record through a double of the system's call. The
// system's own answers are in code_signature_windows_test.cpp.
#include "update/publisher_check.h"

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "code_signature_print.h"
#include "log_capture.h"

namespace tsy {
namespace {

using platform::CodeSignature;
using State = CodeSignature::State;

// The fields are the state, the signer's name and the system's error text. Only a trusted
// signature here carries a name, and only an invalid one carries a text.
const CodeSignature kUnsigned{State::Unsigned, "", ""};
const CodeSignature kPublisher{State::Trusted, "Tessaly Test Publisher", ""};
const CodeSignature kOther{State::Trusted, "Someone Else", ""};
const CodeSignature kChanged{State::Invalid, "",
                             "The digital signature of the object did not verify. (HRESULT 0x80096010)"};
const CodeSignature kExpired{
    State::Invalid, "", "A required certificate is not within its validity period. (HRESULT 0x800B0101)"};

// A verdict as a failed expectation shows it.
std::string shown(const std::expected<std::string, std::string>& verdict) {
  // Verdicts are compared as text, and the prefix keeps a refusal from matching a go-ahead with
  // the same words.
  return verdict ? "goes on: " + *verdict : "refused: " + verdict.error();
}

TEST(PublisherDecision, GoesOnSkipsOrRefusesNamingWhatWasExpectedAndFound) {
  struct Case {
    CodeSignature program, installer;
    std::string expected;
    std::expected<std::string, std::string> verdict;
  };
  // The rows fix an order of questions. The program's own signature comes first: if it is missing
  // or invalid the check is skipped, even for a changed installer or with a configured name. Next
  // the installer must have a valid signature, and only then are names compared. So an unsigned
  // installer gets the same refusal whichever name was expected.
  const Case cases[] = {
      // The running program's own signer is the publisher.
      {kPublisher, kPublisher, "", "signed by Tessaly Test Publisher"},
      {kPublisher, kOther, "",
       std::unexpected("the installer is not signed by Tessaly Test Publisher (signed by Someone Else)")},
      {kPublisher, kUnsigned, "", std::unexpected("the installer is not signed")},
      {kPublisher, kChanged, "",
       std::unexpected(
           "the installer's signature is not valid: The digital signature of the object did not verify. "
           "(HRESULT 0x80096010)")},
      // A configured name stands for the program's own signer's.
      {kOther, kPublisher, "Tessaly Test Publisher", "signed by Tessaly Test Publisher"},
      {kPublisher, kPublisher, "Someone Else",
       std::unexpected("the installer is not signed by Someone Else (signed by Tessaly Test Publisher)")},
      {kPublisher, kUnsigned, "Someone Else", std::unexpected("the installer is not signed")},
      // Names are compared exactly.
      {kPublisher,
       {State::Trusted, "tessaly test publisher", ""},
       "",
       std::unexpected(
           "the installer is not signed by Tessaly Test Publisher (signed by tessaly test publisher)")},
      // A program without a valid signature of its own skips the check, whatever the installer.
      {kUnsigned, kUnsigned, "", "skipped: this program is not signed"},
      {kUnsigned, kOther, "Tessaly Test Publisher", "skipped: this program is not signed"},
      {kExpired, kChanged, "",
       "skipped: this program's signature is not valid: A required certificate is not within its validity "
       "period. "
       "(HRESULT 0x800B0101)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(judge_installer_publisher(c.program, c.installer, c.expected)), shown(c.verdict))
        << "program " << ::testing::PrintToString(c.program) << ", installer "
        << ::testing::PrintToString(c.installer) << ", expected \"" << c.expected << '"';
  }
}

// Reads each file's signature from a table, as the system would answer.
struct Signatures {
  explicit Signatures(std::map<std::filesystem::path, CodeSignature> files) : files(std::move(files)) {}
  std::map<std::filesystem::path, CodeSignature> files;
  // Files in the order they were asked for, so a test can check both which were read and when.
  std::vector<std::filesystem::path> read;
  SignatureReader reader() {
    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place for as long as the reader is used.
    return [this](const std::filesystem::path& file) {
      read.push_back(file);
      // A path that is not in the table throws, so reading an unexpected file fails the test
      // instead of passing as unsigned.
      return files.at(file);
    };
  }
};

TEST(PublisherCheck, ReadsBothFilesAndRecordsWhyTheInstallGoesOn) {
  const std::filesystem::path program = "C:/Program Files/Tessaly/tsy-desktop.exe";
  const std::filesystem::path installer = "C:/Users/u/AppData/Local/Temp/tsy-desktop-setup.exe";
  struct Case {
    CodeSignature program;
    std::string result;
  };
  for (const auto& c : {Case{kPublisher, "signed by Tessaly Test Publisher"},
                        Case{kUnsigned, "skipped: this program is not signed"}}) {
    // The installer's signature is the same in both cases, so only the program's state can change
    // the recorded result.
    Signatures signatures({{program, c.program}, {installer, kPublisher}});
    testing::LogCapture log;
    // The installer is passed before the program, and both are plain paths, so swapping them would
    // still compile. The empty string configures no name, which leaves the program's own signer as
    // the publisher.
    auto checked = check_installer_publisher(installer, program, "", publisher_record(log), signatures.reader());
    EXPECT_TRUE(checked.has_value()) << checked.error();
    // The program is read first, and the installer is read as well even when an unsigned program
    // means that the check is skipped.
    EXPECT_EQ(signatures.read, (std::vector{program, installer}));
    EXPECT_EQ(log.records(), (std::vector<testing::LogRecord>{{"update", "publisher", c.result}}));
  }
}

TEST(PublisherCheck, RefusesWithoutARecordOfItsOwn) {
  const std::filesystem::path program = "tsy-desktop.exe", installer = "tsy-desktop.msi";
  // Both files are validly signed but by different signers, so the refusal rests on the name
  // alone.
  Signatures signatures({{program, kPublisher}, {installer, kOther}});
  testing::LogCapture log;
  auto checked = check_installer_publisher(installer, program, "", publisher_record(log), signatures.reader());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            "the installer is not signed by Tessaly Test Publisher (signed by Someone Else)");
  // A refusal travels only in the returned error. A go-ahead or a skip is recorded by the check
  // itself, so a caller that drops this error would leave no trace of the refusal.
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace tsy
