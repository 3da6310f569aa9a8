// The update flow's fixture: the real program under its own X server, session bus and
// accessibility bus, a local HTTPS feed with a test CA, and the page read and driven as a
// user (and a screen reader) would.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "accessibility.h"
#include "fixture.h"
#include "gui_support.h"
#include "session_bus.h"
#include "util/base64.h"

namespace tsy::e2e {

using gui::Child;
using gui::eventually;
using gui::XConnection;
using nlohmann::json;
using tsy::testing::read_file;
using tsy::testing::run;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using tsy::testing::shell_quote;
using tsy::testing::write_file;

constexpr const char* kWindowTitle = "Software Update";
constexpr const char* kManifestPath = "/updates/linux-x86_64.json";
constexpr std::uint32_t kAccent = 0x4d6bfe;  // the primary button's colour

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A process's state letter and parent from /proc; nothing once it is gone.
struct ProcessStatus {
  char state = 0;
  pid_t parent = 0;
};
inline std::optional<ProcessStatus> process_status(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = text.rfind(')');  // the name may hold anything, even ")"
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(after_name + 1));
  ProcessStatus status;
  if (!(fields >> status.state >> status.parent)) return std::nullopt;
  return status;
}

// Whether a process exists and has not ended (a zombie has ended).
inline bool running(pid_t pid) {
  const auto status = process_status(pid);
  return status && status->state != 'Z' && status->state != 'X';
}

// The child of `parent` whose command line contains `needle`.
inline std::optional<pid_t> child_with_command(pid_t parent, const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto status = process_status(pid);
    if (status && status->parent == parent &&
        read_file(entry.path() / "cmdline").find(needle) != std::string::npos) {
      return pid;
    }
  }
  return std::nullopt;
}

// The arguments a process was started with, its program's own first.
inline std::vector<std::string> command_line_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(text.substr(start, end - start));
  }
  return words;
}

// What a page shows, one node a line, for failure messages.
inline std::string describe(const std::vector<AccessibleNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) text += node.role + " \"" + node.name + "\" \"" + node.text + "\"\n";
  return text;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accessibility bus beside the session bus, as a desktop session starts it.
    a11y_launcher_ =
        std::make_unique<Child>(std::vector<std::string>{AT_SPI_BUS_LAUNCHER, "--launch-immediately"},
                                std::map<std::string, std::string>{});
    a11y_ = std::make_unique<AccessibilityBus>();
    for (const char* folder : {"certs", "home", "tmp"}) std::filesystem::create_directories(dir() / folder);
    ASSERT_EQ(run(shell_quote(MAKE_CERTS_SCRIPT) + " " + shell_quote((dir() / "certs").string())), 0);
    set_routes(json::object());
    feed_ = std::make_unique<Child>(
        std::vector<std::string>{NODE_EXECUTABLE, FEED_SERVER_SCRIPT, (dir() / "certs").string(),
                                 routes_.string(), requests_.string(), std::to_string(FEED_PORT)},
        std::map<std::string, std::string>{});
    auto ports = feed_->read_line();
    ASSERT_TRUE(ports) << "the feed server did not start (is port " << FEED_PORT << " taken?)";
    ASSERT_EQ(json::parse(*ports)["https"], FEED_PORT);
  }

  void TearDown() override {
    app_.reset();
    a11y_.reset();
    // Asked to end, the launcher takes the accessibility bus and its registry with it.
    ::kill(a11y_launcher_->pid(), SIGTERM);
    a11y_launcher_->wait_exit();
  }

  const std::filesystem::path& dir() const { return scratch_.path(); }

  void set_routes(const json& routes) {
    // Replaced whole: the server reads the file afresh for every request.
    write_file(routes_.string() + ".part", routes.dump());
    std::filesystem::rename(routes_.string() + ".part", routes_);
  }

  // A release manifest offering 0.2.0 from `package_path` with this signature.
  static json manifest(const std::string& package_path, const std::string& signature) {
    return {{"version", "0.2.0"},
            {"notes", "Faster start-up."},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", "https://127.0.0.1:" + std::to_string(FEED_PORT) + package_path},
                {"signature", signature}}}}}};
  }

  // The signature the minisign tool makes for `package` with the test key, as the manifest
  // carries it; its trusted comment names 0.2.0 for this build's platform, as
  // `tsy-release sign` does, unless another is given.
  std::string sign(const std::string& package,
                   const std::string& comment = "timestamp:1700000000\tversion:0.2.0\tplatform:linux-x86_64",
                   bool legacy = false) {
    const auto file = dir() / "package.zip";
    write_file(file, package);
    const auto signature = dir() / "package.zip.minisig";
    std::filesystem::remove(signature);
    EXPECT_EQ(run(shell_quote(MINISIGN_EXECUTABLE) + " -S" + (legacy ? " -l" : "") + " -s " + shell_quote(TEST_SECRET_KEY) + " -m " +
                  shell_quote(file.string()) + " -x " + shell_quote(signature.string()) +
                  " -t " + shell_quote(comment) + " </dev/null >/dev/null"),
              0);
    return tsy::base64_encode(read_file(signature));
  }

  // Starts `program` (by default the flow's own build) as a user would, with `args`, private
  // folders, the test CA and `extra_env`.
  void start_program(const std::filesystem::path& program = TSY_DESKTOP_E2E_PATH,
                     const std::map<std::string, std::string>& extra_env = {},
                     const std::vector<std::string>& args = {}) {
    followed_.reset();
    std::map<std::string, std::string> env{
                                       {"HOME", (dir() / "home").string()},
                                       {"XDG_STATE_HOME", (dir() / "state").string()},
                                       {"XDG_DATA_HOME", (dir() / "data").string()},
                                       {"XDG_CACHE_HOME", (dir() / "cache").string()},
                                       {"XDG_CONFIG_HOME", (dir() / "config").string()},
                                       {"TMPDIR", (dir() / "tmp").string()},
                                       {"SSL_CERT_FILE", (dir() / "certs" / "ca.crt").string()},
                                       {"NO_PROXY", "127.0.0.1,localhost"},
                                       {"GDK_BACKEND", "x11"},
                                       {"TSY_E2E_INSTALLER_RECORD", installer_record_.string()},
                                   };
    for (const auto& [name, value] : extra_env) env[name] = value;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = std::make_unique<Child>(argv, env);
  }

  // The program's process: the one started, or the one that took its place.
  pid_t app_pid() const { return followed_ ? *followed_ : app_->pid(); }
  // From now on the program is `pid` (started by the program, not by the test).
  void follow(pid_t pid) { followed_ = pid; }

  std::vector<json> records() const {
    std::vector<json> parsed;
    for (const auto& line : read_lines(log_)) parsed.push_back(json::parse(line, nullptr, false));
    return parsed;
  }

  // Waits (generously) for a record; records are written around the changes a test sees.
  bool await_record(const std::string& who, const std::string& what, const std::string& result) const {
    return eventually([&] {
      for (const auto& record : records()) {
        if (record.is_object() && record["who"] == who && record["what"] == what &&
            record["result"] == result) {
          return true;
        }
      }
      return false;
    });
  }

  std::size_t manifest_requests() const {
    std::size_t count = 0;
    for (const auto& line : read_lines(requests_)) {
      const auto request = json::parse(line, nullptr, false);
      count += request.is_object() && request["target"] == kManifestPath;
    }
    return count;
  }

  // Waits until the update page shows `title` with these buttons and each of `texts`, and
  // returns what it shows.
  std::vector<AccessibleNode> await_page(const std::string& title, const std::vector<std::string>& buttons,
                                         const std::vector<std::string>& texts = {}) {
    std::vector<AccessibleNode> page;
    const bool shown = eventually([&] {
      page = a11y_->window_contents(app_pid(), kWindowTitle);
      const auto heading = find_node(page, "heading");
      return heading && heading->name == title && names_of(page, "push button") == buttons &&
             std::ranges::all_of(texts, [&](const std::string& text) { return shows_text(page, text); });
    });
    EXPECT_TRUE(shown) << "the update page never showed \"" << title
                       << "\" with its buttons and texts; it shows:\n"
                       << describe(page);
    return page;
  }

  // Clicks the middle of the page's primary button `name` with the pointer, once it is
  // drawn where the page's accessible tree places it (the tree is ready before the paint):
  // the accent colour just inside its left edge.
  void click(Window window, const std::vector<AccessibleNode>& page, const std::string& name) {
    auto button = find_node(page, "push button", name);
    ASSERT_TRUE(button) << "no button " << name;
    const auto [left, top] = x_.position(window);
    ASSERT_TRUE(eventually([&] {
      return x_.capture(window).at(button->x - left + 3, button->y - top + button->height / 2) == kAccent;
    })) << "the button "
        << name << " is not drawn where the page says it is";
    const int x = button->x + button->width / 2, y = button->y + button->height / 2;
    ASSERT_EQ(run(std::string(XDOTOOL_EXECUTABLE) + " mousemove --sync " + std::to_string(x) + " " +
                  std::to_string(y) + " click 1"),
              0);
  }

  // Waits until the page shows the install's failure for `reason` and the log records it.
  void await_install_failure(const std::string& reason) {
    await_page("Update failed", {"Close", "Try Again"}, {reason});
    EXPECT_TRUE(await_record("update", "install", "failed: " + reason));
  }

  // Waits for the update window to offer `version` and clicks "Update".
  void click_update(const std::string& version) {
    const Window window = await_update_window();
    ASSERT_NE(window, 0u);
    const auto page = await_page("Version " + version + " is available", {"Skip This Version", "Later", "Update"});
    click(window, page, "Update");
  }

  // Waits for the update window and checks what it is: a dialog centred on the main
  // window, of a fixed size, its page area 440 × 340 with no menu bar.
  Window await_update_window() {
    std::optional<Window> window;
    EXPECT_TRUE(eventually([&] { return (window = x_.find_window(app_pid(), kWindowTitle)).has_value(); }))
        << "no update window";
    if (!window) return 0;
    const auto [width, height] = x_.size(*window);
    EXPECT_EQ(width, 440);
    EXPECT_EQ(x_.min_size(*window), std::make_optional(std::make_pair(width, height)));
    EXPECT_EQ(x_.max_size(*window), std::make_optional(std::make_pair(width, height)));
    EXPECT_EQ(height, 340);
    const auto [left, top] = x_.position(*window);
    const auto main = x_.find_window(app_pid(), "Tessaly");
    EXPECT_TRUE(main) << "no main window";
    if (main) {
      const auto [main_left, main_top] = x_.position(*main);
      const auto [main_width, main_height] = x_.size(*main);
      EXPECT_LE(std::abs(left - (main_left + (main_width - width) / 2)), 1);
      EXPECT_LE(std::abs(top - (main_top + (main_height - height) / 2)), 1);
    }
    std::optional<AccessibleNode> document;
    EXPECT_TRUE(eventually([&] {
      return (document = find_node(a11y_->window_contents(app_pid(), kWindowTitle), "document web"))
          .has_value();
    }));
    if (document) {
      EXPECT_EQ(document->width, 440);
      EXPECT_EQ(document->height, 340);
    }
    return *window;
  }

  std::size_t count_records(const std::string& who, const std::string& what) const {
    std::size_t count = 0;
    for (const auto& record : records()) count += record.is_object() && record["who"] == who && record["what"] == what;
    return count;
  }

  // Chooses "Check for Updates…" as a desktop shell would, through the exported action.
  void check_from_the_menu() {
    gui::SessionBus bus;
    std::optional<std::string> name;
    ASSERT_TRUE(eventually([&] { return (name = bus.name_of(app_pid())).has_value(); }));
    ASSERT_TRUE(bus.activate(*name, "/com/mallowfen/tsy_desktop", "check-for-updates"));
  }

  // The hand-off folders in the program's temporary folder.
  std::vector<std::string> updater_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir() / "tmp")) {
      if (entry.path().filename().string().find("-updater-") != std::string::npos) {
        found.push_back(entry.path().filename());
      }
    }
    return found;
  }

  // Waits until the backend runtime has announced itself and returns its process.
  pid_t await_backend() {
    std::optional<pid_t> runtime;
    EXPECT_TRUE(eventually([&] {
      for (const auto& record : records()) {
        if (record.is_object() && record["who"] == "backend" && record["what"] == "ready") {
          return (runtime = child_with_command(app_pid(), "bin.js")).has_value();
        }
      }
      return false;
    })) << "the backend runtime never became ready";
    return runtime.value_or(-1);
  }

  TempDir scratch_;
  // The program reaches the feed directly and trusts the test CA alone.
  ScopedEnv no_ca_bundle_{"CURL_CA_BUNDLE", std::nullopt};
  ScopedEnv no_https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv no_https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
  gui::XServer x_server_;
  gui::BusDaemon bus_daemon_;
  XConnection x_;
  std::unique_ptr<Child> a11y_launcher_;
  std::unique_ptr<AccessibilityBus> a11y_;
  std::filesystem::path routes_ = dir() / "routes.json";
  std::filesystem::path requests_ = dir() / "requests.jsonl";
  std::filesystem::path installer_record_ = dir() / "installer-started";
  std::filesystem::path log_ = dir() / "state" / "com.mallowfen.tsy-desktop" / "logs" / "tsy-desktop.jsonl";
  std::unique_ptr<Child> feed_;
  std::unique_ptr<Child> app_;
  std::optional<pid_t> followed_;
};

}  // namespace tsy::e2e
