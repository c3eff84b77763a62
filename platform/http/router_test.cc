/*
 * Checks path cleaning, target parsing and escaping on their own, then sends requests through
 * whole routers and inspects the recorded responses. The RouterTest fixture builds two sub-routers
 * and two routes on "/post"; its handlers write their name and the captured variables, so the body
 * shows which route ran. The other router tests build small routers of their own for lifetime,
 * backtracking, custom patterns, template errors and prefix joining.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/testing/recorder.h"

namespace platform::http {
namespace {

using testing::RequestBuilder;
using testing::ResponseRecorder;

// In "/a/../../b/c/../d" the first ".." removes a, the second is dropped at the root and the third
// removes c, which leaves "/b/d". "..a" and "..." are ordinary names, since only a whole element
// of one or two dots is special.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/api/v1/dev", "/api/v1/dev"},
      {"/api/v1/dev/", "/api/v1/dev/"},
      {"/api/v1/dev//sda", "/api/v1/dev/sda"},
      {"//", "/"},
      {"///a///b///", "/a/b/"},
      {"/./a/./b/.", "/a/b"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/../../..", "/"},
      {"/a/../../b/c/../d", "/b/d"},
      {"/..a/b..", "/..a/b.."},
      {"/.a", "/.a"},
      {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Without a root, a ".." with nothing left to remove is kept: "a/b/../../.." loses b, then a, and
// the third one stays as "..".
TEST(Clean, RelativeForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {".", "."},        {"..", ".."},
      {"../a", "../a"}, {"a/../..", ".."}, {"a/b/../../..", ".."},
      {"./a", "a"},     {"a//b", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(ParseRequestTarget, Table) {
  struct Case {
    const char* target;
    const char* path;
    const char* raw_query;
    bool query_mark;
    bool ok;
  };
  // The query is stored raw, so its "%zz" passes where the same escape in a path fails, and '#' is
  // an ordinary path character. ":x" fails because nothing stands before the colon.
  const Case cases[] = {
      {"/api/v1/dev", "/api/v1/dev", "", false, true},
      {"/a%20b?x=1&y=%zz", "/a b", "x=1&y=%zz", true, true},
      {"/a?", "/a", "", true, true},
      {"/a??", "/a", "?", true, true},
      {"/dev/sd%2Fa", "/dev/sd/a", "", false, true},
      {"/a+b", "/a+b", "", false, true},
      {"/%e2%82%ac", "/\xe2\x82\xac", "", false, true},
      {"/a#frag", "/a#frag", "", false, true},
      {"*", "*", "", false, true},
      {"http://example.com/x%41?q", "/xA", "q", true, true},
      {"/bad%zz", "", "", false, false},
      {"/bad%4", "", "", false, false},
      {"/bad%", "", "", false, false},
      {"/ctl\x7f", "", "", false, false},
      {"/ctl\x01", "", "", false, false},
      {"", "", "", false, false},
      {"relative/path", "", "", false, false},
      {":x", "", "", false, false},
  };
  for (const auto& c : cases) {
    auto t = ParseRequestTarget(c.target);
    // Ends the test on a mismatch, before t-> could read a value from a failed result.
    ASSERT_EQ(t.ok(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(t->has_query_mark, c.query_mark) << c.target;
  }
  EXPECT_EQ(ParseRequestTarget("http://h:1/p")->authority, "h:1");
}

TEST(DecodePath, ReportsTheBadEscape) {
  EXPECT_EQ(DecodePath("/a%zzb").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(DecodePath("/a%4").error().message(), "invalid URL escape \"%4\"");
  // Hex digits of either case decode, and the two slashes stay: DecodePath does no cleaning.
  EXPECT_EQ(*DecodePath("/%41%2f%2F"), "/A//");
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a-_.~$&+,/:;=@z"), "/a-_.~$&+,/:;=@z");
  // '%' is escaped as well, because the input counts as decoded: a "%" in it is data, not the
  // start of an escape.
  EXPECT_EQ(EscapePath("/a b?c!*'()%\"#"), "/a%20b%3Fc%21%2A%27%28%29%25%22%23");
  EXPECT_EQ(EscapePath("/\xe2\x82\xac"), "/%E2%82%AC");
}

// A router shaped like the services': two prefixes, exact templates with and
// without the trailing slash, one variable.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The route made by PathPrefix owns the sub-router, so api stays valid while more routes are
    // added to router_.
    Router& api = router_.PathPrefix("/api/v1").Subrouter();
    api.Handle("/dev", Named("list")).Methods({"GET"});
    api.Handle("/dev/", Named("list")).Methods({"GET"});
    api.Handle("/dev/{diskName}", Named("info")).Methods({"GET"});
    // Registered in lowercase, which Methods converts, so a GET request reaches this route.
    api.Handle("/dev/{diskName}/chunks", Named("chunks")).Methods({"get"});
    Router& dev = router_.PathPrefix("/device").Subrouter();
    dev.Handle("/{diskName}", Named("raw")).Methods({"GET", "HEAD"});
    dev.Handle("/{diskName}/", Named("raw")).Methods({"GET", "HEAD"});
    router_.Handle("/post", Named("post")).Methods({"POST"});
    router_.Handle("/post", Named("post-any"));  // a later full match wins over a mismatch
  }

  // The lambda copies name because the handler outlives this call. With diskName = sda, "info"
  // writes "info diskName=sda".
  static Handler Named(const std::string& name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& [k, v] : r.vars) out += " " + k + "=" + v;
      (void)w.Write(out);
    };
  }

  Router router_;
};

TEST_F(RouterTest, RoutesAndDefaults) {
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;
    const char* location;  // nullptr: no Location header
  };
  // For ".../sda/chunks/" the chunks template leaves the last slash unmatched, hence 404. The
  // method "get" gives 405 because a request's method is not uppercased. PUT on "/post" first
  // records a mismatch, which the second route clears. The Location values show a path decoded and
  // escaped again: "!" comes back as "%21" and "%e2" as "%E2".
  const Case cases[] = {
      {"GET", "/api/v1/dev", 200, "list", nullptr},
      {"GET", "/api/v1/dev/", 200, "list", nullptr},
      {"GET", "/api/v1/dev/sda", 200, "info diskName=sda", nullptr},
      {"GET", "/api/v1/dev/sda/chunks", 200, "chunks diskName=sda", nullptr},
      {"GET", "/api/v1/dev/sd%20a", 200, "info diskName=sd a", nullptr},
      {"GET", "/device/sda", 200, "raw diskName=sda", nullptr},
      {"HEAD", "/device/sda/", 200, "raw diskName=sda", nullptr},
      // Trailing slash is exact: no route for chunks/.
      {"GET", "/api/v1/dev/sda/chunks/", 404, "404 page not found\n", nullptr},
      {"GET", "/api/v1/devices", 404, "404 page not found\n", nullptr},
      {"GET", "/device", 404, "404 page not found\n", nullptr},
      {"GET", "/device/sda/extra", 404, "404 page not found\n", nullptr},
      {"GET", "/", 404, "404 page not found\n", nullptr},
      // An encoded slash decodes to '/', which a variable never spans.
      {"GET", "/device/sd%2Fa", 404, "404 page not found\n", nullptr},
      {"HEAD", "/api/v1/dev", 405, "", nullptr},
      {"POST", "/api/v1/dev/sda", 405, "", nullptr},
      {"get", "/api/v1/dev/sda", 405, "", nullptr},
      {"PUT", "/device/sda", 405, "", nullptr},
      {"PUT", "/post", 200, "post-any", nullptr},
      {"POST", "/post", 200, "post", nullptr},
      // Cleaning comes first, for every method, and keeps the query.
      {"GET", "/api/v1/dev//sda", 301, "", "/api/v1/dev/sda"},
      {"DELETE", "/api/v1/dev/./sda/", 301, "", "/api/v1/dev/sda/"},
      {"GET", "/device/../api/v1/dev?x=1&y", 301, "", "/api/v1/dev?x=1&y"},
      {"GET", "//device/sda?", 301, "", "/device/sda?"},
      {"GET", "/a//b%20c%3F?q", 301, "", "/a/b%20c%3F?q"},
      {"GET", "/a//%e2%82%ac!", 301, "", "/a/%E2%82%AC%21"},
      {"GET", "http://example.com//device/sda", 301, "", "http://example.com/device/sda"},
  };
  for (const auto& c : cases) {
    RequestBuilder req(c.method, c.target);
    ResponseRecorder rec;
    router_(rec, req);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.body, c.body);
    if (c.location) {
      EXPECT_EQ(rec.Sent("Location"), c.location);
    } else {
      EXPECT_FALSE(rec.SentHas("Location"));
    }
    if (c.code == 404) {
      EXPECT_EQ(rec.Sent("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.Sent("X-Content-Type-Options"), "nosniff");
    }
    // ServeHTTP writes just the status for 405, and the status with Location for 301.
    if (c.code == 405 || c.code == 301) {
      EXPECT_FALSE(rec.SentHas("Allow"));
      EXPECT_FALSE(rec.SentHas("Content-Type"));
    }
  }
}

TEST_F(RouterTest, CopiesShareTheRoutes) {
  // h holds a copy made before "/late" is added; both share one impl_, so h finds the route.
  Handler h = router_;
  router_.Handle("/late", Named("late"));
  RequestBuilder req("GET", "/late");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(rec.body, "late");
}

TEST(Router, RoutesOutliveTheRouterObjectThatMadeThem) {
  Route* prefix = nullptr;
  // The returned Router holds the same Impl as the local one, and that Impl owns the Route behind
  // prefix. The route's parent_ points at the Impl and not at a Router object, so Subrouter can
  // still read it after make returns.
  auto make = [&prefix] {
    Router r;
    prefix = &r.PathPrefix("/a");
    return r;
  };
  Router r = make();
  prefix->Subrouter().Handle("/b", [](ResponseWriter& w, Request&) { (void)w.Write("b"); });
  RequestBuilder req("GET", "/a/b");
  ResponseRecorder rec;
  r(rec, req);
  EXPECT_EQ(rec.body, "b");
}

TEST(Router, VariablesBackTrackLikeAPattern) {
  Router r;
  // name first takes all of "disk.v2.json", leaving nothing for the literal ".json", and backs off
  // to "disk.v2". "/x-y-z" cannot match here and goes on to the second route.
  r.Handle("/{name}.json",
           [](ResponseWriter& w, Request& req) { (void)w.Write(req.vars["name"]); });
  r.Handle("/{a}-{b}", [](ResponseWriter& w, Request& req) {
    (void)w.Write(req.vars["a"] + "|" + req.vars["b"]);
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/disk.v2.json", "disk.v2"},
      {"/x-y-z", "x-y|z"},
  };
  for (const auto& [target, want] : cases) {
    RequestBuilder req("GET", target);
    ResponseRecorder rec;
    r(rec, req);
    EXPECT_EQ(rec.body, want) << target;
  }
}

TEST(Router, VariablesWithTheirOwnPatterns) {
  Router r;
  auto echo = [](ResponseWriter& w, Request& req) {
    std::string out;
    for (const auto& [k, v] : req.vars) out += k + "=" + v + ";";
    (void)w.Write(out);
  };
  // "4x" fails although the pattern accepts "4", because no token is left for the "x". "/files/"
  // succeeds since ".*" accepts an empty rest. In "/v/10.2", major tries "10.2" and "10." before
  // "10" fits.
  r.Handle("/n/{id:[0-9]+}", echo);
  r.Handle("/files/{rest:.*}", echo);
  r.Handle("/v/{major:[0-9]+}.{minor}", echo);
  const std::pair<const char*, const char*> cases[] = {
      {"/n/42", "id=42;"},
      {"/n/4x", "404 page not found\n"},
      {"/files/a/b/c.txt", "rest=a/b/c.txt;"},
      {"/files/", "rest=;"},
      {"/v/10.2", "major=10;minor=2;"},
  };
  for (const auto& [target, want] : cases) {
    RequestBuilder req("GET", target);
    ResponseRecorder rec;
    r(rec, req);
    EXPECT_EQ(rec.body, want) << target;
  }
  EXPECT_FALSE(r.Path("/{x:(a|b)}").err().ok()) << "capturing groups are refused";
  EXPECT_TRUE(r.Path("/{x:(?:a|b)}").err().ok());
  EXPECT_FALSE(r.Path("/{x:[}").err().ok());
}

TEST(Router, TemplateErrors) {
  Router r;
  EXPECT_EQ(r.Path("/{x").err().message(), "mux: unbalanced braces in \"/{x\"");
  EXPECT_EQ(r.Path("/x}").err().message(), "mux: unbalanced braces in \"/x}\"");
  EXPECT_EQ(r.Path("x").err().message(), "mux: path must start with a slash, got \"x\"");
  EXPECT_EQ(r.Path("/{}").err().message(), "mux: missing name or pattern in \"{}\"");
  EXPECT_TRUE(r.Path("/{ok}").err().ok());
  // A broken route never matches.
  RequestBuilder req("GET", "/{x");
  ResponseRecorder rec;
  // "/{ok}" above matches this path too, but it has no handler, so ServeHTTP goes on to its 404.
  r(rec, req);
  EXPECT_EQ(rec.code, 404);
}

TEST(Router, SubrouterPrefixWithTrailingSlashJoinsOnce) {
  Router r;
  // The slash ending "/p/" is cut when "/x" is joined, giving "/p/x"; "/p//x" could never equal a
  // cleaned path.
  Router& s = r.PathPrefix("/p/").Subrouter();
  s.Handle("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  RequestBuilder req("GET", "/p/x");
  ResponseRecorder rec;
  r(rec, req);
  EXPECT_EQ(rec.body, "x");
}

}  // namespace
}  // namespace platform::http
