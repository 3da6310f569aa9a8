/*
 * Reads and writes the update preferences as a small JSON text. parse_prefs runs nlohmann's SAX
 * reader over it: CountingIterator feeds the bytes and counts them, PrefsHandler fills a Prefs as
 * values arrive, and the shared count lets the handler place its own errors. read_prefs adds the
 * file and encoding checks and sorts failures into Missing, Unreadable and Corrupt, which
 * load_prefs turns into defaults. save_prefs formats the text and stores it through
 * replace_data_file, with a failure going to the log alone.
 */
#include "update/prefs.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "util/system_message.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

using Json = nlohmann::json;

// Hands the text to the JSON reader byte by byte while counting the bytes taken, so that
// the handler can give its own errors a line and column like the reader's.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter lives outside the iterator because the reader copies its iterators; all copies add
  // to the same count. The end iterator is only compared against and never advances it.
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// Applies the preferences rules while the reader walks the text. nlohmann's SAX parser keeps
// its nesting on the heap, and this handler builds no tree, so deep nesting costs no stack.
class PrefsHandler : public nlohmann::json_sax<Json> {
 public:
  // Keeps a view and a reference, so the text and the counter must outlive the handler.
  PrefsHandler(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  Prefs prefs;
  std::string error;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Boolean); }
  bool number_integer(number_integer_t number) override {
    // The reader reports every number written with a minus sign here; "-0" is still 0.
    if (number != 0) return value(Kind::Negative);
    number_ = 0;
    return value(Kind::Unsigned);
  }
  bool number_unsigned(number_unsigned_t number) override {
    // Stored before value() runs, which takes the number from number_ once it knows the field.
    // string() does the same with text_value_.
    number_ = number;
    return value(Kind::Unsigned);
  }
  // Also what the reader gives for integers above 2^64 - 1.
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Float); }
  bool string(string_t& text) override {
    text_value_ = std::move(text);
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override {
    // The decrement happens for nested arrays too; only a depth of 0 means the top-level array has
    // closed. "[5]" fails here with length 1, while "[5,null]" passes.
    if (--depth_ == 0 && index_ < 2) {
      return fail("invalid length " + std::to_string(index_) + ", expected an array of 2 elements");
    }
    return true;
  }

  bool key(string_t& key) override {
    // Keys at a greater depth belong to the value of an ignored key, so they are neither matched
    // nor checked for duplicates.
    if (depth_ != 1) return true;
    // Unknown keys are recorded as well, so a repeated one is refused even though its value is
    // ignored.
    if (!seen_.insert(key).second) return fail("key " + json_string_literal(key) + " given twice");
    field_ = key == "last_check_at" ? Field::LastCheckAt : key == "skipped_version" ? Field::SkippedVersion
                                                                                    : Field::Ignored;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& problem) override {
    // The reader's own message, without its "[json.exception.parse_error.101] " tag.
    std::string_view what = problem.what();
    // Number overflow arrives here too, under an out_of_range tag, so only the common start of the
    // tag is matched.
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error = what;
    return false;
  }

 private:
  enum class Kind { Null, Boolean, Negative, Unsigned, Float, String, Object, Array, Other };
  enum class Field { LastCheckAt, SkippedVersion, Ignored };

  static std::string_view name(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "boolean";
      case Kind::Negative: return "negative integer";
      case Kind::Unsigned: return "integer";
      case Kind::Float: return "floating-point number";
      case Kind::String: return "string";
      case Kind::Object: return "object";
      case Kind::Array: return "array";
      case Kind::Other: return "binary value";
    }
    return "value";
  }

  // The container is first judged as a value of its parent, at the old depth; only then does the
  // depth rise for its contents.
  bool open(Kind kind) {
    if (!value(kind)) return false;
    ++depth_;
    return true;
  }

  // Every value, before the reader descends into it.
  bool value(Kind kind) {
    // Depth 0 is the top-level value, 1 its members or elements. An array or object is a wrong
    // type for both known fields, so anything deeper sits under an ignored key.
    if (depth_ == 0) {
      if (kind == Kind::Object || kind == Kind::Array) {
        top_ = kind;
        return true;
      }
      return fail("invalid type: " + std::string(name(kind)) + ", expected the preferences object");
    }
    if (depth_ > 1) return true;  // inside the value of an unknown key
    Field field = field_;
    if (top_ == Kind::Array) {
      // The array form goes by position: element 0 is last_check_at, element 1 is skipped_version,
      // and a third one stops the reader.
      if (index_ == 2) return fail("too many elements, expected an array of 2 elements");
      field = index_++ == 0 ? Field::LastCheckAt : Field::SkippedVersion;
    }
    switch (field) {
      case Field::LastCheckAt:
        // Null leaves the optional empty, the same result as a missing key.
        if (kind == Kind::Null) return true;
        if (kind != Kind::Unsigned) return wrong_type(kind, "an unsigned 64-bit integer or null", "last_check_at");
        prefs.last_check_at = number_;
        return true;
      case Field::SkippedVersion:
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return wrong_type(kind, "a string or null", "skipped_version");
        prefs.skipped_version = std::move(text_value_);
        return true;
      case Field::Ignored:
        return true;
    }
    return true;
  }

  bool wrong_type(Kind kind, std::string_view expected, std::string_view key) {
    return fail("invalid type: " + std::string(name(kind)) + ", expected " + std::string(expected) + " for " +
                std::string(key));
  }

  // Records a rule broken at the reader's current position and stops the reader.
  bool fail(const std::string& message) {
    std::string_view read = text_.substr(0, taken_);
    std::size_t line_start = read.rfind('\n');
    std::size_t line = 1, column = read.size();
    if (line_start != read.npos) {
      line += static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
      column = read.size() - line_start - 1;
    }
    error = "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
    return false;
  }

  std::string_view text_;
  const std::size_t& taken_;
  // Number of objects and arrays currently open.
  std::size_t depth_ = 0;
  Kind top_ = Kind::Object;
  // Set by key() and used by the value that follows it; the array form uses index_ instead.
  Field field_ = Field::Ignored;
  std::size_t index_ = 0;
  std::set<std::string> seen_;
  std::uint64_t number_ = 0;
  std::string text_value_;
};

}  // namespace

// Writes both keys every time, with null for an empty field, which parse_prefs reads back as
// empty. A last check of 5 and no skipped version give {"last_check_at":5,"skipped_version":null}.
// The key names must match those in PrefsHandler::key, where an unknown key is silently ignored.
std::string format_prefs(const Prefs& prefs) {
  std::string text = "{\"last_check_at\":";
  text += prefs.last_check_at ? std::to_string(*prefs.last_check_at) : "null";
  text += ",\"skipped_version\":";
  text += prefs.skipped_version ? json_string_literal(*prefs.skipped_version) : "null";
  text += '}';
  return text;
}

// "{}" is valid and leaves both fields empty. Empty text, or anything but whitespace after the
// top-level value, is a parse error.
std::expected<Prefs, std::string> parse_prefs(std::string_view text) {
  std::size_t taken = 0;
  PrefsHandler handler(text, taken);
  bool parsed = Json::sax_parse(CountingIterator(text.data(), &taken),
                                CountingIterator(text.data() + text.size(), &taken), &handler);
  if (!parsed) return std::unexpected(handler.error);
  return std::move(handler.prefs);
}

std::expected<Prefs, PrefsReadError> read_prefs(const std::filesystem::path& path) {
  using Kind = PrefsReadError::Kind;
  if (path.empty()) return std::unexpected(PrefsReadError{Kind::Missing, {}});
  auto read = platform::read_regular_file(path, kMaxPrefsBytes);
  if (!read) {
    // Not there at all, or a folder on the way is missing: the first run.
    if (read.error().missing) return std::unexpected(PrefsReadError{Kind::Missing, {}});
    return std::unexpected(PrefsReadError{Kind::Unreadable, std::move(read.error().text)});
  }
  const std::string& text = *read;
  // A file of exactly kMaxPrefsBytes still passes. The size is tested first, so an oversized file
  // is Corrupt whatever its encoding.
  if (text.size() > kMaxPrefsBytes) {
    return std::unexpected(
        PrefsReadError{Kind::Corrupt, "file larger than " + std::to_string(kMaxPrefsBytes) + " bytes"});
  }
  // The lossy copy differs as soon as a byte had to be replaced. Testing this before parsing makes
  // bad encoding Unreadable rather than a Corrupt parse error.
  if (utf8_lossy(text) != text) {
    return std::unexpected(PrefsReadError{Kind::Unreadable, "stream did not contain valid UTF-8"});
  }
  auto prefs = parse_prefs(text);
  if (!prefs) return std::unexpected(PrefsReadError{Kind::Corrupt, std::move(prefs.error())});
  return std::move(*prefs);
}

// Gives the caller usable preferences in every case. A missing file is not logged, as it is normal
// on a first run; the other two kinds leave a record that tells them apart.
Prefs load_prefs(EventLog& log, const std::filesystem::path& path) {
  auto prefs = read_prefs(path);
  if (prefs) return std::move(*prefs);
  switch (prefs.error().kind) {
    case PrefsReadError::Kind::Missing:
      break;
    case PrefsReadError::Kind::Unreadable:
      log.record("update", "load-prefs", "unreadable, using defaults: " + prefs.error().text);
      break;
    case PrefsReadError::Kind::Corrupt:
      log.record("update", "load-prefs", "corrupt, using defaults: " + prefs.error().text);
      break;
  }
  return {};
}

std::expected<void, std::string> replace_data_file(const std::filesystem::path& path, std::string_view text,
                                                   platform::FileAccess access) {
  if (path.empty()) return std::unexpected(system_message(ENOENT));
  // A bare file name has no parent, and creating an empty path would fail. Folders that already
  // exist are not an error.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  return platform::replace_file(path, text, access);
}

// Returns nothing, so a caller cannot tell that saving failed; the log holds the outcome either
// way.
void save_prefs(EventLog& log, const std::filesystem::path& path, const Prefs& prefs) {
  auto saved = replace_data_file(path, format_prefs(prefs));
  log.record("update", "save-prefs", saved ? "ok" : "failed: " + saved.error());
}

}  // namespace tsy::update
