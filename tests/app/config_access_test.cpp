/*
 * Checks the generated program context against the values it must carry: identity, the two
 * windows, the content security policy, plugin settings, embedded pages, and the access list that
 * decides which window may call which command. Every test reads the one Context built by config(),
 * so the access, opener and navigation checks all run against the same generated tables. The
 * access tests pair check_access with find_command, because passing the list from the program's
 * own page does not mean the command exists. The last tests cover glob matching and building a
 * Context on a separate thread.
 */
#include <gtest/gtest.h>

#include "app/access.h"
#include "app/assets.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/startup.h"

namespace plumeroute {
namespace {

// Builds the context on first call only; the function-local static is initialised once and shared
// by every test here, so no test may change it, which is why the navigation test edits a copy.
const Context& config() {
  static const Context context = generated_context(generated_assets());
  return context;
}

TEST(GeneratedContext, IdentityWindowsPolicyAndPlugins) {
  const auto& c = config();
  EXPECT_EQ(c.product_name, "Tessaline Plumeroute");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "com.tessaline.plumeroute");
  // ASSERT rather than EXPECT, because the two indexed reads below would go out of range if fewer
  // windows were generated.
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  const auto& splash = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tessaline Plumeroute");
  // Tying width and height into one tuple compares both at once and prints both on failure.
  EXPECT_EQ(std::tie(main.width, main.height), std::make_tuple(1000, 700));
  EXPECT_EQ(main.min_width, 1000);
  EXPECT_EQ(main.min_height, 700);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.title, "Splash - Tessaline Plumeroute");
  EXPECT_EQ(std::tie(splash.width, splash.height), std::make_tuple(470, 260));
  // Tested for falsiness, so this passes whether min_width is zero or an empty optional.
  EXPECT_FALSE(splash.min_width);
  EXPECT_TRUE(splash.visible);
  EXPECT_TRUE(splash.always_on_top);
  for (const auto& w : c.windows) {
    // Streaming the label names the failing window, since the loop checks both with one set of
    // expectations.
    EXPECT_TRUE(w.center && w.create && w.transparent && w.shadow) << w.label;
    EXPECT_FALSE(w.decorations) << w.label;
  }
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; img-src 'self' asset: https://*; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; connect-src 'self' ipc: http://localhost:* http://127.0.0.1:*; "
            "script-src 'self'");
  // Compared as parsed JSON, so key order and spacing in the generated text do not matter.
  EXPECT_EQ(c.plugins["deep-link"], nlohmann::json::parse(R"({"desktop": {"schemes": ["tessaline-plumeroute"]}, "mobile": []})"));
  EXPECT_TRUE(c.plugins["log"].is_null());
  EXPECT_TRUE(c.plugins["store"].is_null());
  EXPECT_EQ(c.default_window_icon.width, 16);
  // 1024 bytes of RGBA is 4 bytes for each of 16 × 16 = 256 pixels, so the icon is 16 pixels tall
  // as well as wide.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 1024u);
}

TEST(GeneratedContext, BothPagesAreEmbeddedWithTheirScriptHashes) {
  const auto& assets = config().assets;
  // ASSERT because the last check dereferences the splash lookup.
  ASSERT_TRUE(lookup_asset(assets, "/index.html"));
  ASSERT_TRUE(lookup_asset(assets, "/splash.html"));
  std::size_t scripts = 0;
  // Adding the bool counts each .js file once, so there must be exactly one hash per embedded
  // script.
  for (const auto& file : assets.files) scripts += file.path.ends_with(".js");
  EXPECT_EQ(assets.script_hashes.size(), scripts);
  // 51 characters is 7 for the sha256- prefix plus 44 for a base64-encoded 32-byte digest.
  for (const auto& hash : assets.script_hashes) EXPECT_TRUE(hash.starts_with("sha256-") && hash.size() == 51) << hash;
  // The splash page's style element carries the nonce placeholder the server stamps.
  EXPECT_NE(lookup_asset(assets, "/splash.html")->find(kStyleNoncePlaceholder), std::string::npos);
}

TEST(AccessList, EachWindowMayCallWhatItsPageUses) {
  struct Case {
    std::string command;
    std::string window;
    bool allowed;
  };
  // Each window gets only what its own page uses: the splash may open main and nothing else, while
  // main may not show or focus windows, write logs or the store, or call commands no page calls.
  // An unlisted window label is refused even for a command main may use.
  const std::vector<Case> cases = {
      {"open_main_from_splash", "splashscreen", true},
      {"plugin:autostart|is_enabled", "splashscreen", false},
      {"validate_credentials", "splashscreen", false},
      {"save_report_to_path", "splashscreen", false},
      {"plugin:event|listen", "splashscreen", false},
      {"plugin:autostart|enable", "main", true},
      {"plugin:autostart|disable", "main", true},
      {"plugin:window|minimize", "main", true},
      {"plugin:window|toggle_maximize", "main", true},
      {"plugin:window|hide", "main", true},
      {"plugin:dialog|save", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:window|show", "main", false},
      {"plugin:window|set_focus", "main", false},
      {"plugin:log|log", "main", false},
      {"plugin:store|set", "main", false},
      {"start_migration", "main", true},
      {"save_report_to_path", "main", true},
      {"exit_app", "main", true},
      {"hide_dock_icon", "main", true},
      {"open_main_from_splash", "main", false},
      {"pause_migration", "main", false},  // no page calls these
      {"greet", "main", false},
      {"start_migration", "other", false},
  };
  for (const auto& c : cases) {
    // The final true marks the call as coming from the program's own page; the result is empty on
    // success and holds the refusal text otherwise.
    const auto decision = check_access(config().access, c.command, c.window, true);
    EXPECT_EQ(decision.has_value(), c.allowed) << c.command << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(decision.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessList, PagesOutsideTheProgramsSchemeMayCallNothing) {
  // With that flag false every command is refused, whether it exists or not.
  EXPECT_FALSE(check_access(config().access, "start_migration", "main", false));
  EXPECT_FALSE(check_access(config().access, "no_such_command", "main", false));
  // From the program's page an unknown name goes on to the dispatcher ("not found").
  EXPECT_TRUE(check_access(config().access, "no_such_command", "main", true));
  // So the unknown name let through above is not a grant: the command table has no entry for it.
  EXPECT_FALSE(find_command("no_such_command"));
}

TEST(AccessList, EveryGrantedProgramCommandIsInTheTable) {
  for (const auto& [command, windows] : config().access.allowed) {
    // plugin: commands are skipped because they are not looked up in the program's command table
    // here.
    if (!command.starts_with("plugin:")) {
      EXPECT_TRUE(find_command(command)) << command;
    }
  }
}

TEST(Opener, OpensOnlyWebMailAndPhoneAddresses) {
  const auto& access = config().access;
  for (const char* url : {"https://learn.example.com/a", "http://x", "mailto:a@b", "tel:+441"}) {
    EXPECT_TRUE(check_opener_url(access, url)) << url;
  }
  // The error quotes the URL and, when a program to open it with is given, names that program too;
  // the file scheme and the program's own deep-link scheme are both refused.
  EXPECT_EQ(check_opener_url(access, "file:///etc/passwd").error(), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(check_opener_url(access, "tessaline-plumeroute://x", "firefox").error(),
            "Not allowed to open url tessaline-plumeroute://x with firefox");
}

TEST(Navigation, PagesStayInsideAndOnlyAClickedMailLinkGoesToTheOpener) {
  const auto& access = config().access;
  struct Case {
    const char* uri;
    bool clicked;
    Navigation expected;
  };
  const Case cases[] = {
      {"plumeroute://localhost/index.html", false, Navigation::load},
      {"plumeroute://localhost/index.html", true, Navigation::load},
      {"mailto:support@tessaline.example", true, Navigation::open_outside},
      // Only a click the user made opens the mail program; a script's navigation does not.
      {"mailto:support@tessaline.example", false, Navigation::refuse},
      // Everything else the opener would refuse, or that a plain link must not reach, stays refused.
      {"https://www.tessaline.example", true, Navigation::refuse},
      {"tel:+441", true, Navigation::refuse},
      {"file:///etc/passwd", true, Navigation::refuse},
      {"tessaline-plumeroute://auth?code=x", true, Navigation::refuse},
      {"plumeroutex://localhost/", true, Navigation::refuse},
      {"MAILTO:a@b", true, Navigation::refuse},
      {"", true, Navigation::refuse},
  };
  for (const auto& c : cases) {
    // Only pages of the plumeroute scheme on localhost load; a lookalike scheme, upper-case MAILTO
    // and the empty URI all fall through to refuse.
    EXPECT_EQ(decide_navigation(access, c.uri, "plumeroute", c.clicked), c.expected) << c.uri << " clicked " << c.clicked;
  }
  // A scope without mail links keeps mail links out too.
  AccessList web_only = access;
  // Editing a copy leaves the shared context untouched for the other tests.
  web_only.opener_allow = {"https://*"};
  EXPECT_EQ(decide_navigation(web_only, "mailto:a@b", "plumeroute", true), Navigation::refuse);
}

TEST(GlobMatch, StarIsAnyText) {
  // A star also matches empty text, and a pattern must cover the whole string, so main does not
  // match main2.
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYc"));
  EXPECT_FALSE(glob_match("a*b", "aXc"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
}

TEST(ContextThread, BuildsOnABigStackAndReportsAPanic) {
  // The builder runs on a thread of its own, and the result is either the built Context or an
  // error string.
  const auto built = create_context_on_thread([] {
    volatile char big[6 * 1024 * 1024];  // more than a default thread stack allows
    big[0] = 1;
    Context c;
    // Reading big[0] back through volatile keeps the array from being dropped, so the stack really
    // is used.
    c.product_name = big[0] == 1 ? "ok" : "";
    return c;
  });
  ASSERT_TRUE(built);
  EXPECT_EQ(built->product_name, "ok");
  // A builder that throws yields an error mentioning the panic instead of letting the exception
  // escape.
  const auto panicked = create_context_on_thread([]() -> Context { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panicked);
  EXPECT_NE(panicked.error().find("the generated Context panicked during creation"), std::string::npos);
}

}  // namespace
}  // namespace plumeroute
