/*
 * Parses URL text, absolute or relative to a base, into normalised parts and a serialised href, in
 * the manner of the WHATWG URL state machine. Url::parse cleans the bytes and hands them to a
 * UrlParser, whose run() steps through them, gathers the current piece in a buffer and stores
 * finished pieces in its own Url. serialize() then joins those parts, so it has to come after the
 * last state. The scheme must be settled before the authority and path, because it decides whether
 * a backslash is a slash, which port is the default and whether an empty host is allowed.
 */
#include "util/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "util/text_form.h"
#include "util/url_host.h"

namespace tsy {
namespace {

using url_detail::append_encoded;

// Outside 0 to 255, so the end of input runs through the same switch as a byte and cannot be
// confused with one.
constexpr int kEof = -1;

// Percent-encode sets, one bit each; every byte outside printable ASCII is in all of them.
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

// "%" is in none of the sets, so escapes already present in the input are not marked for encoding
// again. A "#" is marked everywhere but in the fragment and the opaque path, where it needs no
// escape or cannot occur.
constexpr std::array<std::uint8_t, 256> kEncodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) table[c] = 0xFF;
  }
  auto add = [&](std::string_view chars, int sets) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(sets);
  };
  add(" \"<>", kFragment | kQuery | kSpecialQuery | kPath | kUserinfo);
  add("`", kFragment | kPath | kUserinfo);
  add("#", kQuery | kSpecialQuery | kPath | kUserinfo);
  add("'", kSpecialQuery);
  add("?^{}", kPath | kUserinfo);
  add("/:;=@[\\]|", kUserinfo);
  return table;
}();

// c must be a real byte: kEof would be cast to 0xFF and end up in the output.
void append_in_set(std::string& out, int c, EncodeSet set) {
  auto byte = static_cast<unsigned char>(c);
  append_encoded(out, byte, (kEncodeTable[byte] & set) != 0);
}

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Compares exactly, so the scheme must already be lower case. The pointer refers to the static
// table and stays valid.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

// Takes an int so that kEof simply fails the test.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The "|" spelling is accepted in input only; stored paths are tested for the ":" form, which the
// Path state writes.
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// "C:" or "C|" followed by the end or by one of / \ ? #.
bool starts_with_drive_letter(std::string_view rest) {
  // "C:/x" and a bare "C:" match, while "C:x" is an ordinary segment.
  if (rest.size() < 2 || !is_drive_letter(rest.substr(0, 2))) return false;
  return rest.size() == 2 || std::string_view("/\\?#").find(rest[2]) != std::string_view::npos;
}

// Only the first argument is folded, so the second must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) { return to_lower(x) == y; });
}

// An encoded dot counts as a dot, so "%2E" cannot slip past path normalisation.
bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// The first segment of a serialised (non-opaque) path, without its leading "/".
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  // "/C:/x" finds the second slash at 3 and yields "C:". Without a second slash the huge count is
  // cut to the rest of the path.
  return path.substr(1, path.find('/', 1) - 1);
}

// Drops C0 controls and spaces at both ends, tabs and newlines everywhere, and replaces
// invalid UTF-8 so that every later step sees scalar values only.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  bool non_ascii = false;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    non_ascii |= static_cast<unsigned char>(c) >= 0x80;
    out += c;
  }
  // Runs after tabs and newlines are dropped, so a sequence split by one is joined before it is
  // decoded. Pure ASCII needs no repair.
  return non_ascii ? utf8_lossy(out) : out;
}

}  // namespace

// One run of the URL state machine over one input. Positions and lengths are in bytes of
// the cleaned UTF-8 input; only ASCII bytes steer the machine, so multi-byte sequences pass
// through whole.
class UrlParser {
 public:
  // The base is borrowed, may be null and must outlive run(). An object serves one run only, since
  // run() moves the result out.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Positions before the start or past the end give kEof, so the states can look ahead with p + 1
  // unchecked.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[i])
                                                                    : kEof;
  }
  // i may equal the input size, which gives an empty view, but must not exceed it.
  std::string_view rest(std::ptrdiff_t i) const { return std::string_view(input_).substr(i); }

  // Keeps special_ in step with the scheme; setting scheme_ directly would leave the old rules in
  // force.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = find_special(url_.scheme_);
  }
  bool is_file() const { return url_.scheme_ == "file"; }

  // Removes the last segment with its slash: "/a/b" becomes "/a", then "". A file path that is
  // just a drive, such as "/C:", stays, so ".." cannot climb above it. A non-empty path must
  // contain a slash, which holds for non-opaque ones.
  void shorten_path() {
    std::string& path = url_.path_;
    if (is_file() && path.size() == 3 && is_normalized_drive_letter(first_segment(path))) return;
    if (!path.empty()) path.erase(path.rfind('/'));
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // Expects digits only. Checking the limit after each digit keeps the value from overflowing
  // however long the text is. Leading zeros vanish, and a default port is stored as none: "0443"
  // under https leaves port_ empty.
  std::expected<void, std::string> set_port(std::string_view digits) {
    unsigned port = 0;
    for (char d : digits) {
      port = port * 10 + (d - '0');
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (special_ && special_->default_port == static_cast<int>(port)) {
      url_.port_.reset();
    } else {
      url_.port_ = static_cast<std::uint16_t>(port);
    }
    return {};
  }

  void serialize();

  // Already cleaned by clean_input. Positions in run() index this string.
  std::string input_;
  const Url* base_;
  Url url_;
  // Null both for a scheme outside the table and while no scheme is set yet.
  const SpecialScheme* special_ = nullptr;
};

std::expected<Url, std::string> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input_.size());

  // Each turn handles the byte at p, or kEof once at the end. A state that does --p hands the same
  // byte to the next state, because the loop adds one again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // Worked out before the switch, so it does not reflect a set_scheme() call made in the same
    // turn.
    const bool special_slash = special_ && c == '\\';
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || special_slash;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          // A moved-from string has no specified content, so it is cleared before reuse.
          buffer.clear();
          if (is_file()) {
            state = State::File;
          } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
            // With a base of the same special scheme, "http:x" is relative to that base; without
            // one, x is read as the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::NoScheme;
          // The loop's increment brings this to 0, the first byte.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return std::unexpected("relative URL without a base");
        if (base_->opaque_path_) {
          // Such a base has no segments to resolve against, so only a fragment may be added. Empty
          // input is refused as well.
          if (c != '#') return std::unexpected("relative URL against a base with an opaque path");
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::Fragment;
        } else {
          state = base_->scheme_ == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme_);
        // Tests special_ again instead of using special_slash, which may date from before the
        // scheme was copied from the base.
        if (c == '/' || (special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // What the reference leaves out comes from the base. Against "/a/b?x", "" and "#f" keep
          // path and query, "?q" replaces the query, and "c" drops the query and the last segment,
          // giving "/a/c". The base's fragment is not taken over.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash replaces the path but keeps the base's authority; two slashes replace both.
          // The slash is already consumed, and Path writes its own before each segment.
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Userinfo ends at the last "@"; earlier ones belong to it.
          std::string& first = password_token_seen ? url_.password_ : url_.username_;
          // The "@" seen earlier proved to be data, so it is put back encoded: "a@b@host" gives
          // the user name "a%40b".
          if (at_sign_seen) first += "%40";
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first colon separates name and password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_in_set(password_token_seen ? url_.password_ : url_.username_, b, kUserinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::unexpected("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the address, as in "[::1]:80", and does not start the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected("empty host");
          auto host = url_detail::parse_host(buffer, !special_);
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --p;
          // An empty host before the path fails for special schemes only; for others the empty
          // buffer goes on to parse_host.
          if (special_ && buffer.empty()) return std::unexpected("empty host");
          auto host = url_detail::parse_host(buffer, !special_);
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          // A colon with no digits after it leaves the port unset.
          if (!buffer.empty()) {
            if (auto set = set_port(buffer); !set) return std::unexpected(std::move(set.error()));
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected("invalid port number");
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A drive letter in the reference replaces the whole base path, since it names another
            // root; otherwise only the last segment goes.
            if (starts_with_drive_letter(rest(p))) {
              url_.path_.clear();
            } else {
              shorten_path();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            std::string_view base_first = first_segment(base_->path_);
            if (!starts_with_drive_letter(rest(p)) && is_normalized_drive_letter(base_first)) {
              url_.path_ += '/';
              url_.path_ += base_first;
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/": the drive letter stays in the buffer as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_.emplace();
            state = State::PathStart;
          } else {
            auto host = url_detail::parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special_) {
          // Entered even at the end of input, so a special URL has at least the path "/". Other
          // schemes may keep an empty path.
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || special_slash || c == '?' || c == '#') {
          const bool slash = c == '/' || special_slash;
          if (is_double_dot(buffer)) {
            shorten_path();
            // Without a following slash no further segment would add one, so "/a/b/.." ends as
            // "/a/" and not "/a".
            if (!slash) url_.path_ += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_ += '/';
          } else {
            // Only the first segment can be a drive: "C|" is stored as "C:", the form
            // shorten_path() protects.
            if (is_file() && url_.path_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url_.path_ += '/';
            url_.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // Segments are encoded while being gathered. The dot and drive tests still work because
          // ".", "%", ":" and "|" are not in the path set.
          append_in_set(buffer, c, kPath);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is kept visible.
          const int next = at(p + 1);
          // Only the last space of a run is encoded. Spaces at the very end of the input were
          // already trimmed.
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_in_set(url_.path_, c, kC0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // The query must hold a value here, so each switch to this state calls emplace() first.
          // An apostrophe is encoded for special schemes only.
          append_in_set(*url_.query_, c, special_ ? kSpecialQuery : kQuery);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_in_set(*url_.fragment_, c, kFragment);
        break;
    }
    // A state that still needs the end of input handled has moved p back below size, so the loop
    // goes on; otherwise the end has been consumed.
    if (p >= size) break;
  }
  serialize();
  return std::move(url_);
}

void UrlParser::serialize() {
  std::string& out = url_.href_;
  out = url_.scheme_;
  out += ':';
  if (url_.host_) {
    out += "//";
    // A password without a user name is still written, as ":pw@"; an empty password drops its
    // colon.
    if (!url_.username_.empty() || !url_.password_.empty()) {
      out += url_.username_;
      if (!url_.password_.empty()) {
        out += ':';
        out += url_.password_;
      }
      out += '@';
    }
    out += *url_.host_;
    if (url_.port_) {
      out += ':';
      out += std::to_string(*url_.port_);
    }
  } else if (!url_.opaque_path_ && url_.path_.starts_with("//")) {
    // Keeps "//" from reading as an authority when the URL is parsed again.
    out += "/.";
  }
  out += url_.path_;
  // Tests presence, not content, so a bare "?" survives in the href although search() returns an
  // empty string for it.
  if (url_.query_) {
    out += '?';
    out += *url_.query_;
  }
  if (url_.fragment_) {
    out += '#';
    out += *url_.fragment_;
  }
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(clean_input(input), base).run();
}

std::string Url::protocol() const { return scheme_ + ':'; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
// An absent host and an empty one look the same here.
std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }
std::string Url::pathname() const { return path_; }
std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : ""; }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : ""; }

std::string Url::host() const {
  if (!host_) return "";
  // Default ports were dropped while parsing, so a port appears only when it differs from the
  // scheme's default.
  return port_ ? *host_ + ':' + std::to_string(*port_) : *host_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries its creator's URL as its path.
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  const SpecialScheme* special = find_special(scheme_);
  if (!special || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

}  // namespace tsy
