// The preferences file: the reader's rules, hostile files, saving, and crash safety. What
// only one system has (FIFOs, permission bits, files held open by a reader) is in
// prefs_<platform>_test.cpp.
#include <chrono>
#include <fstream>
#include <thread>
#include <atomic>
#include <algorithm>

#include "prefs_file.h"

namespace tsy::update {
namespace {

TEST(PrefsFormat, IsCompactWithBothKeysInOrder) {
  EXPECT_EQ(format_prefs({}), R"({"last_check_at":null,"skipped_version":null})");
  EXPECT_EQ(format_prefs({1700000000123, "2.0.0"}), R"({"last_check_at":1700000000123,"skipped_version":"2.0.0"})");
  EXPECT_EQ(format_prefs({std::nullopt, "a\"b\\"}), R"({"last_check_at":null,"skipped_version":"a\"b\\"})");
}

TEST(PrefsReader, AcceptsEveryFormTheFileMayHave) {
  // The array form is read by position, time first and version second. Unknown keys are skipped
  // with all they hold, so "x" given twice inside "theme" does no harm, though a known key given
  // twice is an error in the next test. 18446744073709551615 is 2^64 - 1, the largest time that
  // fits in 64 bits, and a time of 0 must stay a value, distinct from null.
  const std::pair<std::string, Prefs> cases[] = {
      {"{}", {}},
      {R"({"last_check_at":null,"skipped_version":null})", {}},
      {R"({"last_check_at":12,"skipped_version":"2.0.0"})", {12, "2.0.0"}},
      {R"({"skipped_version":"2.0.0","last_check_at":12})", {12, "2.0.0"}},
      {R"({"last_check_at":null,"skipped_version":"1.4.0","theme":{"dark":[true,{"x":1,"x":2}]}})", {std::nullopt, "1.4.0"}},
      {" \n\t{\"last_check_at\" : 7 }\r\n ", {7, std::nullopt}},
      {R"([12,"2.0.0"])", {12, "2.0.0"}},
      {R"([null,null])", {}},
      {R"({"last_check_at":18446744073709551615})", {18446744073709551615ull, std::nullopt}},
      {R"({"last_check_at":0})", {0, std::nullopt}},
      {R"({"skipped_version":"caf\u00e9 \ud83d\ude00"})", {std::nullopt, "café 😀"}},
  };
  for (const auto& [text, prefs] : cases) {
    auto parsed = parse_prefs(text);
    // The error is read only when the assertion fails, as calling error() on a result that holds a
    // value is undefined behaviour.
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, prefs) << text;
  }
}

TEST(PrefsReader, RejectsDamagedFilesNamingLineAndColumn) {
  // The column is where the reader stood when it gave up, not where the bad value starts. A
  // repeated key is reported at its closing quote: the second "last_check_at" fills columns 20 to
  // 34. A number ends only at the character after it, so -1 in columns 18 and 19 is reported at
  // 20, the closing brace. A bare 5 has nothing after it and stays at column 1. 2^64 no longer
  // fits an unsigned integer, so it is reported as floating-point.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"last_check_at":1,"last_check_at":2})", "parse error at line 1, column 34: key \"last_check_at\" given twice"},
      {"{\n  \"skipped_version\": \"1\",\n  \"skipped_version\": \"2\"\n}",
       "parse error at line 3, column 19: key \"skipped_version\" given twice"},
      {R"({"last_check_at":-1})",
       "parse error at line 1, column 20: invalid type: negative integer, expected an unsigned 64-bit integer or null "
       "for last_check_at"},
      {R"({"last_check_at":1.5})",
       "parse error at line 1, column 21: invalid type: floating-point number, expected an unsigned 64-bit integer or "
       "null for last_check_at"},
      {R"({"last_check_at":18446744073709551616})",
       "parse error at line 1, column 38: invalid type: floating-point number, expected an unsigned 64-bit integer or "
       "null for last_check_at"},
      {R"({"last_check_at":"12"})",
       "parse error at line 1, column 21: invalid type: string, expected an unsigned 64-bit integer or null for "
       "last_check_at"},
      {R"({"skipped_version":3})",
       "parse error at line 1, column 21: invalid type: integer, expected a string or null for skipped_version"},
      {R"({"skipped_version":["2.0.0"]})",
       "parse error at line 1, column 20: invalid type: array, expected a string or null for skipped_version"},
      {R"([1])", "parse error at line 1, column 3: invalid length 1, expected an array of 2 elements"},
      {R"([1,"a",null])", "parse error at line 1, column 11: too many elements, expected an array of 2 elements"},
      {"5", "parse error at line 1, column 1: invalid type: integer, expected the preferences object"},
      {"\"x\"", "parse error at line 1, column 3: invalid type: string, expected the preferences object"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_prefs(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
  // Syntax errors carry the JSON reader's own description and position.
  const std::pair<std::string, std::string> syntax[] = {
      {"", "parse error at line 1, column 1: "},
      {"{} x", "parse error at line 1, column 4: "},
      {"{}\n\n  {}", "parse error at line 3, column 3: "},
      {R"({"a":1,})", "parse error at line 1, column 8: "},
      {R"({"last_check_at":1)", "parse error at line 1, column 19: "},
  };
  for (const auto& [text, start] : syntax) {
    auto parsed = parse_prefs(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // Only the start is compared, so the detail after "syntax error" may vary. Input that stops
    // early is reported one past its end: the last case has 18 characters and gives column 19.
    EXPECT_TRUE(parsed.error().starts_with(start + "syntax error")) << text << ": " << parsed.error();
  }
}

TEST_F(PrefsFile, MissingFileGivesDefaultsSilently) {
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, Prefs{});
  EXPECT_TRUE(records.empty());
  // A missing folder on the way counts as missing too, and so does an empty path.
  LogCapture log;
  EXPECT_EQ(load_prefs(log, dir.path() / "absent" / "update.json"), Prefs{});
  EXPECT_EQ(load_prefs(log, ""), Prefs{});
  EXPECT_TRUE(log.records().empty());
}

TEST_F(PrefsFile, GoodFilesLoadWithoutRecords) {
  write_file(path(), R"({"last_check_at":null,"skipped_version":"1.4.0","future":1})");
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, (Prefs{std::nullopt, "1.4.0"}));
  EXPECT_TRUE(records.empty());
}

TEST_F(PrefsFile, DamagedFilesGiveDefaultsWithOneCorruptRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "corrupt, using defaults: parse error at line 1, column 1: syntax error while parsing value - "},
      {R"({"last_check_at":5,"last_check_at":5})",
       "corrupt, using defaults: parse error at line 1, column 34: key \"last_check_at\" given twice"},
      {R"({"last_check_at":-5,"skipped_version":"2.0.0"})", "corrupt, using defaults: parse error at line 1, column 20: "},
      {R"({"last_check_at":5.5})", "corrupt, using defaults: parse error at line 1, column 21: "},
      {R"({"last_check_at":99999999999999999999})", "corrupt, using defaults: parse error at line 1, column 38: "},
      {R"({"skipped_version":"2.0.0"}{})", "corrupt, using defaults: parse error at line 1, column 28: "},
  };
  // One bad value discards the whole file: in the third case the valid "2.0.0" is lost along with
  // the negative time. The caller gets plain defaults, and the position survives only in the log
  // record.
  for (const auto& [text, start] : cases) {
    write_file(path(), text);
    auto [prefs, records] = load();
    EXPECT_EQ(prefs, Prefs{}) << text;
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].what, "load-prefs");
    EXPECT_TRUE(records[0].result.starts_with(start)) << text << ": " << records[0].result;
  }
}

TEST_F(PrefsFile, InvalidUtf8IsUnreadable) {
  // The byte ff never occurs in UTF-8, ed a0 80 would encode half of a surrogate pair, and c0 af
  // is an overlong form of a slash. The last text is no JSON either, yet the result is
  // "unreadable" rather than "corrupt", so the encoding is judged before the syntax.
  for (std::string text : {std::string("{\"skipped_version\":\"\xff\"}"), std::string("{\"skipped_version\":\"\xed\xa0\x80\"}"),
                           std::string("\xc0\xaf{}")}) {
    write_file(path(), text);
    auto [prefs, records] = load();
    EXPECT_EQ(prefs, Prefs{});
    EXPECT_EQ(records, (std::vector<LogRecord>{
                           {"update", "load-prefs", "unreadable, using defaults: stream did not contain valid UTF-8"}}));
  }
}

TEST_F(PrefsFile, ADirectoryNamedUpdateJsonIsUnreadable) {
  std::filesystem::create_directory(path());
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, Prefs{});
  // The system's own words for this error differ, so each platform's test file defines
  // kDirectoryText.
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-prefs", "unreadable, using defaults: " + kDirectoryText}}));
}

TEST_F(PrefsFile, AHugeFileIsRefusedWithoutReadingItAll) {
  {
    // The stream lives in this inner block so that it is flushed and closed before load() opens
    // the file.
    std::ofstream out(path(), std::ios::binary);
    std::string block(1 << 20, ' ');
    // Spaces pad what is otherwise valid JSON, so size is the only ground for refusing it: 100
    // blocks of 1 MiB make over 104 million bytes against a limit of 1048576.
    out << "{\"skipped_version\":\"2.0.0\"";
    for (int i = 0; i < 100; ++i) out << block;
    out << "}";
  }
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, Prefs{});
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-prefs", "corrupt, using defaults: file larger than 1048576 bytes"}}));
}

TEST_F(PrefsFile, DeepNestingDoesNotExhaustTheStack) {
  // Half a million levels inside an unknown key: read and ignored.
  const std::size_t depth = 500'000;
  // The text comes to 1,000,032 bytes, just under the size limit, so the parser really meets all
  // the levels. The known key after them shows that reading carries on past the nested value.
  write_file(path(), "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"skipped_version\":\"2.0.0\"}");
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, (Prefs{std::nullopt, "2.0.0"}));
  EXPECT_TRUE(records.empty());
  // Nearly the size limit of unclosed levels: damaged, not a crash.
  write_file(path(), "{\"x\":" + std::string(kMaxPrefsBytes - 5, '{'));
  // The five characters before the braces bring the file to exactly kMaxPrefsBytes. That is still
  // accepted, so the failure must be a parse error and not the size refusal.
  auto [damaged, damaged_records] = load();
  EXPECT_EQ(damaged, Prefs{});
  ASSERT_EQ(damaged_records.size(), 1u);
  EXPECT_TRUE(damaged_records[0].result.starts_with("corrupt, using defaults: parse error at line 1, column "));
}

TEST_F(PrefsFile, SaveWritesTheFormatAndCreatesMissingFolders) {
  // Nothing here creates the middle folder, so the save has to make it before it can write.
  auto nested = dir.path() / "com.mallowfen.tsy-desktop" / "update.json";
  LogCapture log;
  save_prefs(log, nested, {1700000000000, std::nullopt});
  EXPECT_EQ(read_file(nested), R"({"last_check_at":1700000000000,"skipped_version":null})");
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "save-prefs", "ok"}}));
  EXPECT_EQ(load_prefs(log, nested), (Prefs{1700000000000, std::nullopt}));
}

TEST_F(PrefsFile, FailedSavesAreRecorded) {
  LogCapture log;
  save_prefs(log, "", {1, std::nullopt});
  std::filesystem::create_directory(path());
  save_prefs(log, path(), {1, std::nullopt});
  // save_prefs returns nothing, so the log is the only place where a failure shows. The first
  // record belongs to the empty path, the second to the directory in the way.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "save-prefs", "failed: No such file or directory"},
                                                   {"update", "save-prefs", "failed: " + kSaveOverDirectoryText}}));
  // Nothing is left behind in the folder but the directory in the way.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A save killed between writing its temporary file and renaming it leaves the file behind;
// the next save removes it, but not one a save running right now might still be writing.
TEST_F(PrefsFile, TheNextSaveRemovesTemporaryFilesOfKilledSaves) {
  const auto stale = dir.path() / "update.json.Ab12Cd";
  const auto fresh = dir.path() / "update.json.Xy34Zw";
  const auto unrelated = dir.path() / "update.json.backup";
  for (const auto& file : {stale, fresh, unrelated}) write_file(file, "{");
  // Only this file is aged. The other two keep the time at which they were just written, so age is
  // what separates the stale file from the fresh one.
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  LogCapture log;
  save_prefs(log, path(), {7, std::nullopt});
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_EQ(load().first, (Prefs{7, std::nullopt}));
}

// Readers see the old content or the new, never a part of it nor no file, while saves
// replace it again and again. The reader pauses between reads as a program would: on Windows
// an open file cannot be renamed over until it is closed, which the save waits out briefly.
TEST_F(PrefsFile, AReaderSeesOnlyWholeFilesWhileSavesReplaceThem) {
  LogCapture log;
  // A first save before the thread starts means that the reader never has a good reason to find
  // the file missing.
  save_prefs(log, path(), {0, "v0"});
  std::atomic<bool> saving = true;
  std::atomic<std::uint64_t> saved = 0;
  std::thread saver([&] {
    for (std::uint64_t i = 1; i <= 100; ++i) {
      // The version is derived from the time, so content mixed from two saves would not match
      // itself. Save 3 writes time 3 and "v3xxx", and the length changes with each save.
      save_prefs(log, path(), {i, "v" + std::to_string(i) + std::string(i % 512, 'x')});
      // Set only after the save has returned, which makes it a lower bound for what a later read
      // must find.
      saved = i;
    }
    saving = false;
  });
  // Bad reads are collected and checked after the join. A fatal assertion inside the loop would
  // return while the thread is still joinable, which ends the whole program.
  std::vector<std::string> torn;
  std::uint64_t reads = 0;
  // The second condition forces at least one read even if all the saves finish before the loop
  // begins.
  while (saving || reads == 0) {
    // Taken before the read: the file may move on to a newer save meanwhile, but must not hold an
    // older one. Taken afterwards, a correct read could look out of date.
    const std::uint64_t before = saved;
    auto seen = read_prefs(path());
    ++reads;
    if (!seen) {
      torn.push_back(seen.error().text.empty() ? "missing" : seen.error().text);
      continue;
    }
    // A null time becomes the largest number, which passes the comparison with before but then
    // fails on the version text, so it still counts as torn.
    const std::uint64_t i = seen->last_check_at.value_or(UINT64_MAX);
    if (i < before || seen->skipped_version != "v" + std::to_string(i) + std::string(i % 512, 'x')) {
      torn.push_back(format_prefs(*seen));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  saver.join();
  EXPECT_EQ(torn, std::vector<std::string>{});
  auto records = log.records();
  // The first save and the 100 of the thread make 101 records, and each must be "ok": no save may
  // give up because the reader had the file open.
  EXPECT_EQ(records.size(), 101u);
  EXPECT_EQ(std::ranges::count(records, LogRecord{"update", "save-prefs", "ok"}), 101);
  EXPECT_EQ(load().first, (Prefs{100, "v100" + std::string(100, 'x')}));
}

}  // namespace
}  // namespace tsy::update
