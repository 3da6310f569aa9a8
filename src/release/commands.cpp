/*
 * Turns the argument strings of a subcommand into checked values, does the file work and ends with
 * an exit status. The four run functions share one path: parse may settle the call at once, then
 * required, optional and positional pull out the values, and a failed helper's error becomes a
 * message through usage_error or failure. Files link the commands: keygen writes the secret key
 * that sign reads, sign writes the .minisig that manifest takes in, and verify checks the finished
 * feed and its packages against the public key.
 */
#include "release/commands.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/config.h"
#include "release/arguments.h"
#include "release/files.h"
#include "release/keys.h"
#include "release/manifest.h"
#include "release/password.h"
#include "release/signing.h"
#include "release/subcommand.h"
#include "release/verify.h"
#include "util/base64.h"
#include "util/path_text.h"

namespace tsy::release {
namespace {

namespace fs = std::filesystem;

// Key and signature files are a few hundred bytes.
constexpr std::uint64_t kMaxKeyFileSize = 64 * 1024;

// The program's own limits on a feed and a package: what it would refuse, the tool refuses.
const UpdaterConfig& program_limits() {
  // Built once, at the first call, so the returned reference stays good for the rest of the run.
  // value() throws if no configuration could be made, so no command goes on without limits.
  static const UpdaterConfig limits = make_config().value().updater;
  return limits;
}

constexpr std::string_view kKeygenHelp = R"(Usage: tsy-release keygen [-p PUB] [-s SEC] [-W] [-f]

Makes a minisign-compatible Ed25519 key pair and prints the base64 of the public-key file:
the value of the program's TSY_UPDATE_PUBKEY build setting.

  -p PUB  public-key file (default publisher.pub)
  -s SEC  secret-key file (default publisher.key), written with mode 0600 (on Windows
          with the access rules of its folder)
  -W      no password: the secret key is stored unencrypted, as with minisign -W
  -f      overwrite existing files

The password is read from the terminal without echo (asked twice), or from the
environment variable TSY_RELEASE_PASSWORD when it is set. Both files work with minisign:
minisign -S -s SEC -m FILE signs, minisign -V -p PUB -m FILE verifies.
)";

constexpr std::string_view kSignHelp = R"(Usage: tsy-release sign --key SEC --version V --platform P FILE

Signs FILE for the release feed and writes FILE.minisig: a prehashed minisign signature
whose trusted comment is
  timestamp:<unix seconds>	file:<file name>	version:<V>	platform:<P>
(tab-separated), which binds the package to its release version and platform key.

  --key SEC       secret key from tsy-release keygen or minisign -G
  --version V     release version (leading "v" characters are dropped; semantic version)
  --platform P    platform key, such as linux-x86_64, linux-x86_64-deb or
                  windows-x86_64-nsis

An encrypted key's password is read from the terminal, or from TSY_RELEASE_PASSWORD.
minisign -Vm FILE -p PUB verifies the result.
)";

constexpr std::string_view kManifestHelp =
    R"(Usage: tsy-release manifest --out FEED.json --version V [--notes-file F]
         [--pub-date DATE] [--rollout PERCENT] [--insecure]
         --platform P --url URL --signature FILE.minisig [--platform P2 --url ... --signature ...]...

Writes the release feed manifest:
  {"version", "notes", "pub_date", "rollout", "platforms": {P: {"url", "signature"}}}
where "signature" is the base64 of the .minisig file. Each --url and --signature belong to
the --platform before them.

  --out FEED.json   the feed file; written atomically. When it already describes version V,
                    its other platform entries are kept (and its notes, date and roll-out,
                    unless given); for another version it is replaced.
  --version V       release version (leading "v" characters are dropped)
  --notes-file F    release notes (UTF-8 text)
  --pub-date DATE   publication date, RFC 3339 (default: now, in UTC)
  --rollout PERCENT offer the release to this share of installations only, a whole number
                    from 0 to 100 (default: all). Background checks outside the share are
                    not told of it; a manual check is, unless the share is 0, which stops
                    the release for everyone. Raise it to widen the roll-out.
  --url URL         where the package will be served: an absolute https URL whose last
                    path segment is the package's file name
  --signature FILE  the package's signature from tsy-release sign; its trusted comment must
                    name version V and platform P
  --insecure        also accept http URLs (tests only)
)";

constexpr std::string_view kVerifyHelp = R"(Usage: tsy-release verify --pubkey PUB FEED.json DIR

Checks a release before upload as the program will check it: the manifest form, and for
each platform entry the package in DIR named by the last path segment of the entry's URL,
its signature against the public key PUB, and that the signature's trusted comment names
the manifest's version and the entry's platform key; for a Windows package also its
Authenticode signature, as Windows judges it (on Windows). Prints "<platform>: ok" or
"<platform>: <what is wrong>" for each entry, a Windows package's "ok" followed by its
Authenticode state, such as: (Authenticode: signed by Mallowfen); exits with 1 when any
entry fails.
)";

}  // namespace

// The argument and overwrite checks come before the password prompt and the key generation, so a
// call they turn down has asked for nothing and written nothing.
int run_keygen(const std::vector<std::string>& raw) {
  constexpr std::string_view kCommand = "keygen";
  auto [args, done] = parse(kCommand, kKeygenHelp, raw, {.with_value = {"-p", "-s"}, .flags = {"-W", "-f"}});
  // A value in `done` is the exit status of a call that ends here; the code below may use `args`
  // only when it is empty. The other subcommands start the same way.
  if (done) return *done;
  if (!positional(args).empty())
    return usage_error(kCommand, "unexpected argument " + positional(args).front());
  // The result has two layers: the outer one fails with an exit status, the inner one is empty
  // when the option was not given, and value_or then supplies the default name.
  auto pub = optional(kCommand, args, "-p");
  if (!pub) return pub.error();
  auto sec = optional(kCommand, args, "-s");
  if (!sec) return sec.error();
  const fs::path pub_path = path_from_text(pub->value_or("publisher.pub"));
  const fs::path sec_path = path_from_text(sec->value_or("publisher.key"));
  // With one name for both, the public key, which is written second, would replace the secret key
  // just saved.
  if (pub_path == sec_path) return usage_error(kCommand, "the public and the secret key need two files");
  if (!has_flag(args, "-f")) {
    for (const auto& path : {pub_path, sec_path}) {
      std::error_code error;
      // symlink_status does not follow links, so a link whose target is gone still counts as
      // existing. Only a clear not_found lets the command go on; a status that cannot be read
      // stops it too.
      if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        return failure(kCommand, path_text(path) + " exists (use -f to overwrite it)");
      }
    }
  }

  // Left empty for -W, which makes secret_key_file write an unencrypted record. A password that is
  // present selects encryption whatever its length, so empty text must not stand in for "none".
  std::optional<std::string> password;
  if (!has_flag(args, "-W")) {
    auto typed = read_new_password();
    if (!typed) return failure(kCommand, typed.error());
    password = std::move(*typed);
  }
  const KeyPair keys = generate_key_pair();
  auto secret_text = secret_key_file(keys, password);
  // Wiped as soon as the secret file's text is made and before the error check, so that both
  // outcomes pass through here.
  if (password) sodium_memzero(password->data(), password->size());
  if (!secret_text) return failure(kCommand, secret_text.error());
  const std::string public_text = public_key_file(keys);
  // The secret key goes first and the public key follows only if that worked, so a failed first
  // write cannot leave a new public key whose secret half was never stored. The encoded secret is
  // wiped between the two, whether or not it was written.
  auto written = write_whole_file(sec_path, *secret_text, platform::FileAccess::owner_only);
  sodium_memzero(secret_text->data(), secret_text->size());
  if (written) written = write_whole_file(pub_path, public_text, platform::FileAccess::everyone);
  if (!written) return failure(kCommand, written.error());

  std::cerr << "Key " << key_id_hex(keys.key_id) << ": secret key in " << path_text(sec_path)
            << ", public key in " << path_text(pub_path) << ". The program's TSY_UPDATE_PUBKEY:\n";
  // This is the base64 of the whole public-key file, comment line included, so the key inside is
  // encoded twice. It is alone on standard output, with the explanation on standard error, so a
  // script can capture the value directly.
  std::cout << base64_encode(public_text) << "\n";
  return kExitOk;
}

// Everything that can be checked without the key (version, platform key, package, trusted comment)
// is checked first, so a mistyped argument is reported before a password is asked for.
int run_sign(const std::vector<std::string>& raw) {
  constexpr std::string_view kCommand = "sign";
  auto [args, done] = parse(kCommand, kSignHelp, raw, {.with_value = {"--key", "--version", "--platform"}});
  if (done) return *done;
  auto key_path = required(kCommand, args, "--key");
  if (!key_path) return key_path.error();
  auto version_text = required(kCommand, args, "--version");
  if (!version_text) return version_text.error();
  auto platform = required(kCommand, args, "--platform");
  if (!platform) return platform.error();
  const auto files = positional(args);
  if (files.size() != 1) return usage_error(kCommand, "name exactly one file to sign");
  const fs::path package = path_from_text(files.front());

  // From here on the normalised text is used, not the typed one: by the help's rule "v1.2.0" is
  // signed as "1.2.0".
  auto version = normalise_version(*version_text);
  if (!version) return usage_error(kCommand, version.error());
  if (auto key = check_platform_key(*platform); !key) return usage_error(kCommand, key.error());
  std::error_code error;
  if (!fs::is_regular_file(package, error))
    return failure(kCommand, path_text(package) + ": not a regular file");
  // The comment gets the bare file name: for dist/app.tar.gz it is app.tar.gz, so the signature
  // does not depend on the folder in which the package was signed.
  auto comment = release_comment(std::time(nullptr), path_text(package.filename()), *version, *platform);
  if (!comment) return failure(kCommand, comment.error());

  auto key_text = read_whole_file(path_from_text(*key_path), kMaxKeyFileSize);
  if (!key_text) return failure(kCommand, key_text.error());
  // read_password is passed as a function, not called here: read_secret_key calls it only for an
  // encrypted record, so a key made with -W causes no prompt. The key text is wiped before the
  // result is looked at, which covers a wrong password too.
  auto keys = read_secret_key(*key_text, read_password);
  sodium_memzero(key_text->data(), key_text->size());
  if (!keys) return failure(kCommand, *key_path + ": " + keys.error());

  auto signature = sign_file(*keys, package, *comment);
  if (!signature) return failure(kCommand, signature.error());
  fs::path out = package;
  // += joins the text without a separator, giving dist/app.tar.gz.minisig. The / operator would
  // make a file inside a folder of the package's name, and replace_extension would drop ".gz".
  out += path_from_text(".minisig");
  if (auto written = write_whole_file(out, *signature, platform::FileAccess::everyone); !written) {
    return failure(kCommand, written.error());
  }
  std::cerr << "Signed " << path_text(package) << " for " << *version << " " << *platform << ": "
            << path_text(out) << "\n";
  return kExitOk;
}

// All input is read and checked before the single write at the end, so an error on the way leaves
// an existing feed as it was.
int run_manifest(const std::vector<std::string>& raw) {
  constexpr std::string_view kCommand = "manifest";
  auto [args, done] = parse(kCommand, kManifestHelp, raw,
                            {.with_value = {"--out", "--version", "--notes-file", "--pub-date", "--rollout",
                                            "--platform", "--url", "--signature"},
                             .flags = {"--insecure"}});
  if (done) return *done;
  if (!positional(args).empty())
    return usage_error(kCommand, "unexpected argument " + positional(args).front());
  auto out = required(kCommand, args, "--out");
  if (!out) return out.error();
  auto version = required(kCommand, args, "--version");
  if (!version) return version.error();
  auto notes_file = optional(kCommand, args, "--notes-file");
  if (!notes_file) return notes_file.error();
  auto pub_date = optional(kCommand, args, "--pub-date");
  if (!pub_date) return pub_date.error();
  auto rollout_text = optional(kCommand, args, "--rollout");
  if (!rollout_text) return rollout_text.error();
  // Kept optional because 0 and "not given" differ: 0 stops the release for everyone, while an
  // absent option lets the share in an existing feed of the same version stand.
  std::optional<int> rollout;
  if (*rollout_text) {
    auto share = percentage("--rollout", **rollout_text);
    if (!share) return usage_error(kCommand, share.error());
    rollout = *share;
  }

  // --url and --signature belong to the --platform before them.
  struct Group {
    std::string platform;
    std::optional<std::string> url, signature;
  };
  // Relies on `args` being in command-line order. "--platform A --url U --signature S --platform B
  // --url V" gives the groups {A, U, S} and {B, V, none}; the second is refused further down with
  // "missing --signature for B".
  std::vector<Group> groups;
  for (const auto& arg : args) {
    if (arg.name == "--platform") {
      groups.push_back({arg.value, std::nullopt, std::nullopt});
    } else if (arg.name == "--url" || arg.name == "--signature") {
      if (groups.empty()) return usage_error(kCommand, arg.name + " comes before any --platform");
      // A reference to the url or signature of the newest group, so the assignment below fills the
      // group itself. It must not be kept past this round, since a later push_back may move the
      // groups.
      auto& slot = arg.name == "--url" ? groups.back().url : groups.back().signature;
      if (slot) return usage_error(kCommand, arg.name + " is given twice for " + groups.back().platform);
      slot = arg.value;
    }
  }
  if (groups.empty()) return usage_error(kCommand, "missing --platform");

  ReleaseInput release{
      .version = *version, .pub_date = *pub_date, .rollout = rollout, .insecure = has_flag(args, "--insecure")};
  // Missing parts can be told only now that the walk is over, because --url and --signature may
  // come in either order within a group.
  for (const auto& group : groups) {
    if (!group.url) return usage_error(kCommand, "missing --url for " + group.platform);
    if (!group.signature) return usage_error(kCommand, "missing --signature for " + group.platform);
    // Compares with the groups already accepted, so a repeated platform is caught at its second
    // appearance. The manifest has one entry for each platform key, and two groups would compete
    // for it.
    for (const auto& other : release.platforms) {
      if (other.platform == group.platform) return usage_error(kCommand, group.platform + " is given twice");
    }
    auto signature = read_whole_file(path_from_text(*group.signature), kMaxKeyFileSize);
    if (!signature) return failure(kCommand, signature.error());
    release.platforms.push_back({group.platform, *group.url, std::move(*signature)});
  }
  if (*notes_file) {
    // The notes become part of the feed, so notes larger than the whole feed may be could never
    // fit.
    auto notes = read_whole_file(path_from_text(**notes_file), program_limits().max_feed_size);
    if (!notes) return failure(kCommand, notes.error());
    release.notes = std::move(*notes);
  }

  const fs::path out_path = path_from_text(*out);
  // Stays empty when there is no feed yet; otherwise build_manifest gets the old feed, from which
  // entries of the same version are kept.
  std::optional<nlohmann::json> existing;
  std::error_code error;
  if (fs::exists(out_path, error)) {
    auto text = read_whole_file(out_path, program_limits().max_feed_size);
    if (!text) return failure(kCommand, text.error());
    // The false argument makes the parser return a discarded value instead of throwing. Such a
    // file stops the command rather than being overwritten, since the entries of other platforms
    // may still be recoverable from it.
    existing = nlohmann::json::parse(*text, nullptr, false);
    if (existing->is_discarded())
      return failure(kCommand, *out + ": not JSON; remove it to start a new feed");
  }
  auto manifest = build_manifest(release, existing);
  if (!manifest) return failure(kCommand, manifest.error());
  if (auto written = write_whole_file(out_path, manifest->dump(2) + "\n", platform::FileAccess::everyone); !written) {
    return failure(kCommand, written.error());
  }
  return kExitOk;
}

// Problems with the inputs as a whole end the command with one error, while a problem with a
// single entry is printed on that entry's line and the remaining entries are still reported.
int run_verify(const std::vector<std::string>& raw) {
  constexpr std::string_view kCommand = "verify";
  auto [args, done] = parse(kCommand, kVerifyHelp, raw, {.with_value = {"--pubkey"}});
  if (done) return *done;
  auto pubkey_path = required(kCommand, args, "--pubkey");
  if (!pubkey_path) return pubkey_path.error();
  const auto paths = positional(args);
  // The order counts: the first path is read as the feed, the second must be a folder.
  if (paths.size() != 2) return usage_error(kCommand, "name the feed file and the folder with the packages");

  auto pubkey = read_whole_file(path_from_text(*pubkey_path), kMaxKeyFileSize);
  if (!pubkey) return failure(kCommand, pubkey.error());
  auto feed_text = read_whole_file(path_from_text(paths[0]), program_limits().max_feed_size);
  if (!feed_text) return failure(kCommand, feed_text.error());
  const auto feed = nlohmann::json::parse(*feed_text, nullptr, false);
  if (feed.is_discarded()) return failure(kCommand, paths[0] + ": not JSON");
  std::error_code error;
  const fs::path dir = path_from_text(paths[1]);
  if (!fs::is_directory(dir, error)) return failure(kCommand, paths[1] + ": not a folder");

  // Encoding the whole public-key file gives the same form that keygen prints for
  // TSY_UPDATE_PUBKEY, so the check starts from the value the program is built with.
  auto checks = verify_release(feed, base64_encode(*pubkey), dir, program_limits().max_package_size);
  if (!checks) return failure(kCommand, checks.error());
  bool all_ok = true;
  // An entry without a problem prints "ok", and only then is its Authenticode state added. One
  // problem turns all_ok false for good, so a later "ok" cannot bring the exit status back to 0.
  for (const auto& check : *checks) {
    std::cout << check.platform << ": " << check.problem.value_or("ok");
    if (check.authenticode && !check.problem) std::cout << " (Authenticode: " << *check.authenticode << ")";
    std::cout << "\n";
    all_ok = all_ok && !check.problem;
  }
  return all_ok ? kExitOk : kExitFailure;
}

}  // namespace tsy::release
