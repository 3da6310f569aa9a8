// What the tests of the preferences file share: a scratch folder with its update.json, and
// the system's texts where the platforms differ.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "update/prefs.h"
#include "update_test_support.h"

namespace tsy::update {

using testing::LogCapture;
using testing::LogRecord;
using testing::TempDir;
using tsy::testing::read_file;
using tsy::testing::write_file;

class PrefsFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / "update.json"; }
  // Loads and returns the result together with the records the load wrote.
  std::pair<Prefs, std::vector<LogRecord>> load() const {
    LogCapture log;
    Prefs prefs = load_prefs(log, path());
    return {prefs, log.records()};
  }

  TempDir dir;
};

// The system's text for reading a folder as the file, and for a save whose target is a folder.
extern const std::string kDirectoryText;
extern const std::string kSaveOverDirectoryText;

}  // namespace tsy::update
