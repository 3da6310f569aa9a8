// The system's own answer (WinVerifyTrust) about the files make-signed-files made: programs
// and an MSI unsigned, signed by the test publisher or by another, and a program changed
// after signing; then the installer's publisher check with the system's call. The test CA is
// first made a trusted root of the current user, as a publisher's CA is on a user's system.
// What Wine does not check (the chain's root, the certificates' validity and purpose, an
// MSI's digest) only Windows can show; the decision on those answers is tested through a
// double in publisher_check_test.cpp.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "code_signature_print.h"
#include "log_capture.h"
#include "platform/code_signature.h"
#include "platform/windows_text.h"
#include "temp_dir.h"
#include "update/publisher_check.h"

namespace tsy {
namespace {

using platform::CodeSignature;
using State = CodeSignature::State;

const std::filesystem::path kFiles = SIGNED_FILES_DIR;

class CodeSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string der = testing::read_file(kFiles / "ca.der");
    ASSERT_FALSE(der.empty()) << "no test CA in " << kFiles.string();
    struct CloseStore {
      void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
    };
    std::unique_ptr<void, CloseStore> store(
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    ASSERT_TRUE(store) << platform::windows_message(::GetLastError());
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(
        store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &trusted_))
        << platform::windows_message(::GetLastError());
  }
  // Each run has a CA of its own: the prefix keeps none of them.
  static void TearDownTestSuite() {
    if (trusted_ != nullptr) ::CertDeleteCertificateFromStore(trusted_);
    trusted_ = nullptr;
  }

 private:
  static inline PCCERT_CONTEXT trusted_ = nullptr;
};

TEST_F(CodeSignatureTest, SaysWhoSignedAFileOrWhyTheSystemRefusesIt) {
  const CodeSignature publisher{State::Trusted, "Tessaly Test Publisher", ""};
  const CodeSignature other{State::Trusted, "Someone Else", ""};
  const CodeSignature unsigned_file{State::Unsigned, "", ""};
  const std::pair<std::string, CodeSignature> cases[] = {
      {"unsigned.exe", unsigned_file},
      {"publisher.exe", publisher},
      {"other.exe", other},
      {"changed.exe", {State::Invalid, "", platform::hresult_text(TRUST_E_BAD_DIGEST)}},
      {"unsigned.msi", unsigned_file},
      {"publisher.msi", publisher},
      {"other.msi", other},
      // A kind of file no signature fits.
      {"notes.txt", unsigned_file},
  };
  for (const auto& [name, signature] : cases) {
    EXPECT_EQ(platform::code_signature(kFiles / name), signature) << name;
  }
}

TEST_F(CodeSignatureTest, ReadsAFileUnderAPathOfAnyCharacters) {
  testing::TempDir dir;
  const auto file = dir.path() / std::filesystem::path(u8"Zoë Ångström ✓") / "setup.exe";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::copy_file(kFiles / "publisher.exe", file);
  EXPECT_EQ(platform::code_signature(file), (CodeSignature{State::Trusted, "Tessaly Test Publisher", ""}));
}

TEST_F(CodeSignatureTest, TheInstallerMustBeSignedByTheProgramsPublisher) {
  struct Case {
    std::string program, installer;
    std::expected<std::string, std::string> verdict;  // the record, or the failure
  };
  const Case cases[] = {
      {"publisher.exe", "publisher.msi", "signed by Tessaly Test Publisher"},
      {"publisher.exe", "other.exe",
       std::unexpected("the installer is not signed by Tessaly Test Publisher (signed by Someone Else)")},
      {"publisher.exe", "unsigned.msi", std::unexpected("the installer is not signed")},
      {"publisher.exe", "changed.exe",
       std::unexpected("the installer's signature is not valid: " +
                       platform::hresult_text(TRUST_E_BAD_DIGEST))},
      {"unsigned.exe", "other.exe", "skipped: this program is not signed"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto checked = check_installer_publisher(kFiles / c.installer, kFiles / c.program, "", publisher_record(log),
                                             platform::code_signature);
    if (c.verdict) {
      EXPECT_TRUE(checked.has_value()) << c.installer << ": " << checked.error();
      EXPECT_EQ(log.records(), (std::vector<testing::LogRecord>{{"update", "publisher", *c.verdict}}))
          << c.installer;
    } else {
      EXPECT_EQ(checked ? "goes on" : checked.error(), c.verdict.error()) << c.installer;
      EXPECT_TRUE(log.records().empty()) << c.installer;
    }
  }
}

}  // namespace
}  // namespace tsy
