/*
 * Decides whether an update's installer may run by comparing its signer with a wanted publisher
 * name. check_installer_publisher reads both signatures through the reader it is given and leaves
 * the decision to judge_installer_publisher, which touches no file and no log. An accepting text,
 * skips included, goes to the record callback; a refusal goes back as the error and is not
 * recorded here.
 */
#include "update/publisher_check.h"

namespace tsy {

using State = platform::CodeSignature::State;

std::expected<std::string, std::string> judge_installer_publisher(const platform::CodeSignature& program,
                                                                  const platform::CodeSignature& installer,
                                                                  std::string_view expected) {
  // A program whose own signature the system refuses (an expired certificate without a
  // time stamp, say) would otherwise refuse every update after it, the mending one too.
  switch (program.state) {
    // The program's own state comes first: Unsigned or Invalid returns an accepting text before
    // the installer's state is looked at, even when `expected` names a publisher.
    case State::Unsigned:
      return "skipped: this program is not signed";
    case State::Invalid:
      return "skipped: this program's signature is not valid: " + program.problem;
    case State::Trusted:
      break;
  }
  const std::string publisher(expected.empty() ? std::string_view(program.publisher) : expected);
  switch (installer.state) {
    case State::Unsigned:
      return std::unexpected("the installer is not signed");
    case State::Invalid:
      return std::unexpected("the installer's signature is not valid: " + installer.problem);
    case State::Trusted:
      break;
  }
  // The names must match exactly, so a difference in letter case or spacing refuses the installer.
  if (installer.publisher != publisher) {
    return std::unexpected("the installer is not signed by " + publisher + " (signed by " +
                           installer.publisher + ")");
  }
  return "signed by " + publisher;
}

PublisherRecord publisher_record(EventLog& log) {
  // The returned function holds a reference to `log`, which therefore has to outlive it.
  return [&log](const std::string& result) { log.record("update", "publisher", result); };
}

std::expected<void, std::string> check_installer_publisher(const std::filesystem::path& installer,
                                                           const std::filesystem::path& program,
                                                           std::string_view expected, const PublisherRecord& record,
                                                           const SignatureReader& read) {
  const platform::CodeSignature own = read(program);
  const platform::CodeSignature package = read(installer);
  auto verdict = judge_installer_publisher(own, package, expected);
  if (!verdict) return std::unexpected(verdict.error());
  record(*verdict);
  return {};
}

}  // namespace tsy
