// The second check of a Windows update, after the package's minisign signature and before its
// installer is started: the installer must be Authenticode-signed by the running program's
// publisher. A program that is not signed itself has no publisher to compare with; then the
// check is skipped, and the event log says so.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/event_log.h"
#include "platform/code_signature.h"

namespace tsy {

// The decision. `expected` is the configured publisher name, empty for the running
// program's own signer. Going on gives the event log's text for it ("signed by <name>", or
// "skipped: ..." when the program has no valid signature of its own); refusing gives the
// reason, which names what was expected and what was found.
std::expected<std::string, std::string> judge_installer_publisher(const platform::CodeSignature& program,
                                                                  const platform::CodeSignature& installer,
                                                                  std::string_view expected);

// Reads a file's signature: platform::code_signature, or a double in tests.
using SignatureReader = std::function<platform::CodeSignature(const std::filesystem::path&)>;

// Writes the event log's record who "update", what "publisher" with the result given.
using PublisherRecord = std::function<void(const std::string& result)>;
// The record, written into `log`.
PublisherRecord publisher_record(EventLog& log);

// Judges `installer` against `program` (the running executable) and writes the record when
// the install may go on. The caller starts nothing when this fails, and reports the text as
// the install's failure.
std::expected<void, std::string> check_installer_publisher(const std::filesystem::path& installer,
                                                           const std::filesystem::path& program,
                                                           std::string_view expected, const PublisherRecord& record,
                                                           const SignatureReader& read);

}  // namespace tsy
