// The proxy from the user's system settings (GNOME's on Linux, the Internet Settings on
// Windows) and the environment's precedence over them, each request made by a child program
// that reads the settings as the installed program does; and WinHTTP's proxy lists as a table.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>

#include "child_program.h"
#include "fixture.h"
#include "update/client/http.h"
#include "update/client/system_proxy.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using nlohmann::json;
using testing::FeedServer;
using testing::ScopedEnv;
using testing::TempDir;

// One GET of args[0]; prints the response's status, or the error's text.
const testing::ChildBody kGet{"get", [](const std::vector<std::string>& args) {
  // The outcome is either the status or the error text, and the body returns 0 for both. A failed
  // request therefore shows in the printed text and not in the exit code.
  std::string outcome;
  // Returning false once the status is known is not reported as an error: the test below expects
  // "200" and not an error text.
  const HttpHandlers handlers{.on_head = [&](const HttpHead& head) {
                                outcome = std::to_string(head.status);
                                return false;
                              },
                              .on_body = [](std::string_view) { return std::optional<std::string>(); }};
  if (auto sent = http_get(args.at(0), HttpSettings{}, "*/*", handlers); !sent) outcome = sent.error().text;
  std::fputs(outcome.c_str(), stdout);
  return 0;
}};

// The variables through which libcurl takes a proxy from the environment.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY", "no_proxy", "NO_PROXY"};

TEST(SystemProxy, TheUsersSettingsChooseTheProxyAndTheEnvironmentComesFirst) {
  FeedServer& server = FeedServer::shared();
  const std::string feed = server.https_url("/feed.json");
  // An https request through a proxy first asks it for a tunnel with CONNECT and then sends the
  // GET inside it. The recorded requests thus tell the two routes apart: two entries through the
  // proxy, one without.
  const std::string connect_line = "CONNECT " + server.https_address();
  const struct {
    std::string name;
    std::string system_proxy;  // what the user's settings name
    std::vector<std::pair<std::string, std::string>> environment;
    bool through_proxy;
  } cases[] = {
      {"only the system settings name a proxy", server.proxy_address(), {}, true},
      {"https_proxy comes first", server.closed_address(), {{"https_proxy", "http://" + server.proxy_address()}}, true},
      {"NO_PROXY comes first", server.closed_address(), {{"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    // A list builds each guard in place and does not move it when more are added, as a growing
    // vector would.
    std::list<ScopedEnv> environment;
    // The variables are cleared before the row's own are set, so a proxy configured on the machine
    // running the tests cannot decide the outcome. The other order would wipe out the row's
    // values.
    for (const char* name : kProxyVariables) environment.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : c.environment) environment.emplace_back(name, value);
    // The settings and the environment must both be in place before the child starts, because it
    // is the child that reads them, and they stay until the end of the row.
    const testing::SystemProxySettings settings(c.system_proxy);
    server.set_routes({{"/feed.json", {{"body", "{}"}}}});
    TempDir dir;
    auto child = testing::ChildProgram::start_body("get", {feed}, dir / "out", dir / "err");
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait(std::chrono::seconds(60)), testing::exited_with(0)) << c.name;
    // The text is compared whole, so the child prints the status without a newline. On failure the
    // child's error output is shown as well.
    EXPECT_EQ(testing::read_file(dir / "out"), "200") << c.name << "; " << testing::read_file(dir / "err");
    std::vector<std::string> seen;
    for (const json& request : server.requests()) {
      seen.push_back(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
    }
    const std::vector<std::string> expected =
        c.through_proxy ? std::vector<std::string>{connect_line, "GET /feed.json"} : std::vector<std::string>{"GET /feed.json"};
    // The order counts too: the CONNECT has to come before the GET.
    EXPECT_EQ(seen, expected) << c.name;
  }
}

TEST(ListedProxy, FollowsWinHttpProxyLists) {
  // `chosen` has three outcomes: a URL is the proxy to use, an empty text means the bypass list
  // exempts the host, and no value means the list names no proxy for this scheme.
  const struct {
    std::string scheme, host, proxies, bypass;
    std::optional<std::string> chosen;
  } cases[] = {
      {"https", "example.com", "proxy:8080", "", "http://proxy:8080"},
      {"http", "example.com", "proxy:8080", "", "http://proxy:8080"},
      {"https", "example.com", "http=web:80;https=secure:8443", "", "http://secure:8443"},
      {"http", "example.com", "http=web:80;https=secure:8443", "", "http://web:80"},
      {"https", "example.com", "http=web:80", "", std::nullopt},
      {"https", "example.com", "http=web:80 socks=sock:1080", "", "socks4://sock:1080"},
      {"https", "example.com", "https=secure:8443;socks=sock:1080", "", "http://secure:8443"},
      {"https", "example.com", "https://secure:8443", "", "https://secure:8443"},
      {"https", "example.com", ";  ;proxy:1;proxy:2", "", "http://proxy:1"},
      {"https", "example.com", "", "", std::nullopt},
      {"https", "intranet", "proxy:8080", "<local>", ""},
      {"https", "intranet.example", "proxy:8080", "<local>", "http://proxy:8080"},
      {"https", "updates.Example.COM", "proxy:8080", "*.example.com", ""},
      {"https", "example.com", "proxy:8080", "*.example.com", "http://proxy:8080"},
      {"https", "10.1.2.3", "proxy:8080", "other; 10.*", ""},
      {"https", "example.com", "proxy:8080", "https://example.com", ""},
      {"https", "example.com", "proxy:8080", "http://example.com", "http://proxy:8080"},
      {"https", "example.com", "proxy:8080", "*", ""},
      {"https", "example.com", "proxy:8080", "ex*le.c*m", ""},
      {"https", "example.co", "proxy:8080", "ex*le.c*m", "http://proxy:8080"},
  };
  // Entries are parted by semicolons or blanks, empty ones are skipped and the first fitting one
  // wins. An entry for the scheme comes before a socks one, which serves as the fallback. In the
  // bypass list, "<local>" fits names without a dot, case is ignored, and "*.example.com" does not
  // cover "example.com" itself. A bypass entry with a scheme counts for that scheme only.
  for (const auto& c : cases) {
    EXPECT_EQ(listed_proxy(c.scheme, c.host, c.proxies, c.bypass), c.chosen)
        << c.scheme << "://" << c.host << " [" << c.proxies << "] [" << c.bypass << "]";
  }
}

}  // namespace
}  // namespace tsy::update
