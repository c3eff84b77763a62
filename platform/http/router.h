// A path-template router, and the request-target parsing the server uses.
//
//   Router r;
//   Router& api = r.PathPrefix("/api/v1").Subrouter();
//   api.Handle("/dev/{diskName}", CommonLog(h)).Methods({"GET"});
//   Handler root = r;   // a Router is a Handler; copies share the routes
//
// Before routing, the decoded request path is brought into canonical form
// (CleanPath); a path that changes answers 301 to the canonical form. Routes
// are tried in the order added and each must match all of its conditions.
// A request that matches no route answers 404 "404 page not found"; one whose
// path matched some route whose methods did not include its method answers
// 405 with an empty body. Neither reaches any route's wrappers.
//
// Templates are literal paths in which "{name}" matches one non-empty path
// segment (anything but "/") of the decoded path, and "{name:pattern}" what
// the pattern (ECMAScript syntax, no capturing groups) matches. The trailing
// slash is significant. Methods compare exactly: "HEAD" does not match "GET".
// Routes are set up before serving and only read afterwards.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace platform::http {

class Router;
struct RouterImpl;  // the routes of one router, shared by its copies

class Route {
 public:
  // Matches the whole decoded path against tpl (joined to the enclosing
  // prefix).
  Route& Path(std::string_view tpl);
  // Matches a decoded path that begins with tpl.
  Route& PathPrefix(std::string_view tpl);
  // Matches requests whose method is one of these (uppercased here).
  Route& Methods(std::initializer_list<std::string_view> methods);
  Route& Handler(http::Handler h);
  // Turns this route into a sub-router: its routes are tried, with their
  // templates joined to this route's prefix, when this route's own
  // conditions match.
  Router& Subrouter();
  // The first template error ("mux: unbalanced braces in \"/{x\""); a route
  // with an error never matches.
  const platform::Error& err() const { return err_; }

  struct Matcher;
  struct Match;
  bool Matches(Request& r, Match& m) const;

 private:
  friend class Router;
  explicit Route(RouterImpl* parent) : parent_(parent) {}
  std::string Template() const;

  RouterImpl* parent_;  // outlives the route: the router's state owns it
  std::vector<std::shared_ptr<const Matcher>> matchers_;
  std::shared_ptr<const Matcher> regexp_;  // the path matcher, when there is one
  http::Handler handler_;
  platform::Error err_;
};

class Router {
 public:
  Router();

  Route& NewRoute();
  Route& Path(std::string_view tpl) { return NewRoute().Path(tpl); }
  Route& PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
  // Path(tpl).Handler(h).
  Route& Handle(std::string_view tpl, http::Handler h) { return Path(tpl).Handler(std::move(h)); }

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  using Impl = RouterImpl;

 private:
  friend class Route;
  explicit Router(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  bool Matches(Request& r, Route::Match& m) const;

  std::shared_ptr<Impl> impl_;
};

// The canonical form of a decoded path: "/" for an empty path, a leading "/"
// added, then Clean, with a trailing "/" kept when p had one.
std::string CleanPath(std::string_view p);

// Lexical path cleaning: repeated slashes collapsed, "." removed, ".."
// removing the element before it (and dropped at the root); "" becomes ".".
std::string Clean(std::string_view p);

// Percent-decodes a path: every "%" must be followed by two hex digits,
// otherwise the error is `invalid URL escape "%zz"`. '+' stays '+'.
Result<std::string> DecodePath(std::string_view raw);

// Escapes a decoded path for a URL: letters, digits, "-_.~" and "$&+,/:;=@"
// stay, everything else becomes %XX with uppercase hex.
std::string EscapePath(std::string_view path);

// The parts of a request target, split as a server splits the target of a
// request line ("/a%20b?x=1", "*", "http://host/p").
struct RequestTarget {
  std::string scheme;     // "" for origin form
  std::string authority;  // "host:port" of an absolute form, userinfo included
  std::string path;       // decoded
  std::string raw_path;   // as received
  std::string raw_query;  // after the first '?'
  bool has_query_mark = false;
};

// Errors: "net/url: invalid control character in URL" (a byte below 0x20 or
// DEL), "invalid URI for request" (empty, or neither "*", "/..." nor an
// absolute URL), or a bad escape in the path. A server answers 400 to them.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace platform::http
