/*
 * Turns path templates into token lists while routes are set up, then answers a request by
 * cleaning its path and walking the route tree. ServeHTTP redirects when CleanPath changes the
 * path; otherwise Router::Matches tries its routes, and Route::Matches runs a route's matchers,
 * descending into sub-routers with the same Match object. That object carries the handler, the
 * variables and any method mismatch back up, which is how 405 is told from 404. ParseRequestTarget
 * uses DecodePath to split a raw target into the decoded path that routing expects, and EscapePath
 * encodes the cleaned path again for redirects.
 */
#include "platform/http/router.h"

#include <map>
#include <regex>

#include "platform/base/format.h"

namespace platform::http {

// ---------------------------------------------------------------------------
// Path templates

namespace {

struct Token {
  bool var = false;
  std::string text;  // the literal, or the variable's name
  // A variable's own pattern ("{id:[0-9]+}"); null for the default, one
  // non-empty segment.
  std::shared_ptr<const std::regex> re;
};

// Matches path[pos..] against toks[i..]; a variable takes one or more
// characters other than '/', longest first, backing off as a regular
// expression would. With prefix set the path may go on after the last token.
bool MatchTokens(const std::vector<Token>& toks, size_t i, std::string_view path, size_t pos,
                 bool prefix, std::vector<std::string_view>& vals) {
  if (i == toks.size()) return prefix || pos == path.size();
  const Token& t = toks[i];
  if (!t.var) {
    // pos never passes path.size(), which compare needs because it throws beyond the end; a path
    // that ends inside the literal simply compares unequal.
    if (path.compare(pos, t.text.size(), t.text) != 0) return false;
    return MatchTokens(toks, i + 1, path, pos + t.text.size(), prefix, vals);
  }
  if (t.re) {
    // A pattern of its own may span segments and match nothing; the
    // longest candidate is tried first, as a greedy pattern would take it.
    for (size_t e = path.size() + 1; e-- > pos;) {
      // e runs from path.size() down to pos itself, so the empty candidate is tried last.
      std::string_view cand = path.substr(pos, e - pos);
      if (!std::regex_match(cand.begin(), cand.end(), *t.re)) continue;
      vals.push_back(cand);
      if (MatchTokens(toks, i + 1, path, e, prefix, vals)) return true;
      // Undo the push, so that vals holds one entry per variable of the current attempt, in token
      // order; Route::Matches pairs values with names by position.
      vals.pop_back();
    }
    return false;
  }
  size_t end = path.find('/', pos);
  if (end == std::string_view::npos) end = path.size();
  // For "/{a}-{b}" and "/x-y-z", a is tried as "x-y-z", then "x-y-", then "x-y", where the literal
  // "-" and b = "z" complete the match.
  for (size_t e = end; e > pos; --e) {
    vals.push_back(path.substr(pos, e - pos));
    if (MatchTokens(toks, i + 1, path, e, prefix, vals)) return true;
    vals.pop_back();
  }
  return false;
}

// Splits a template in one pass: text between lit and open becomes a literal token, and an
// outermost brace pair becomes a variable. "/v/{major:[0-9]+}.{minor}" gives "/v/", major, ".",
// minor.
Result<std::vector<Token>> ParseTemplate(std::string_view tpl) {
  std::vector<Token> toks;
  int level = 0;
  size_t open = 0, lit = 0;
  auto unbalanced = [&] { return platform::Error::New("mux: unbalanced braces in " + Quote(tpl)); };
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{') {
      // Only the outermost brace opens a variable, so a pattern may hold balanced braces of its
      // own, as in "{id:[0-9]{2}}".
      if (++level == 1) open = i;
    } else if (tpl[i] == '}') {
      if (--level == 0) {
        if (open > lit) toks.push_back({false, std::string(tpl.substr(lit, open - lit)), nullptr});
        std::string_view inner = tpl.substr(open + 1, i - open - 1);
        size_t colon = inner.find(':');
        std::string_view name = inner.substr(0, colon);
        std::string_view patt = colon == std::string_view::npos ? "[^/]+" : inner.substr(colon + 1);
        if (name.empty() || patt.empty()) {
          return platform::Error::New("mux: missing name or pattern in " +
                                      Quote(tpl.substr(open, i + 1 - open)));
        }
        Token tok{true, std::string(name), nullptr};
        if (patt != "[^/]+") {
          // A backslash skips the character after it, so "\(" is accepted; otherwise "(" is
          // refused unless "?" follows.
          for (size_t k = 0; k < patt.size(); ++k) {
            if (patt[k] == '\\') {
              ++k;
            } else if (patt[k] == '(' && (k + 1 >= patt.size() || patt[k + 1] != '?')) {
              return platform::Error::New(
                  "mux: route " + std::string(tpl) +
                  " contains capture groups in its regexp. Only non-capturing groups are "
                  "accepted: e.g. (?:pattern) instead of (pattern)");
            }
          }
          try {
            tok.re = std::make_shared<const std::regex>(std::string(patt));
          } catch (const std::regex_error&) {
            return platform::Error::New("mux: invalid variable pattern in " +
                                        Quote(tpl.substr(open, i + 1 - open)));
          }
        }
        toks.push_back(std::move(tok));
        lit = i + 1;
      } else if (level < 0) {
        return unbalanced();
      }
    }
  }
  if (level != 0) return unbalanced();
  if (lit < tpl.size()) toks.push_back({false, std::string(tpl.substr(lit)), nullptr});
  return toks;
}

}  // namespace

struct Route::Matcher {
  enum Kind { kPath, kMethods, kSubrouter } kind;
  // kPath
  std::string tpl;
  bool prefix = false;
  std::vector<Token> toks;
  // kMethods
  std::vector<std::string> methods;
  // kSubrouter
  std::shared_ptr<Router> sub;
};

// One Match is passed through the whole lookup, so a mismatch recorded inside a sub-router is
// still visible to routes tried later.
struct Route::Match {
  enum Err { kNone, kMethodMismatch, kNotFound } err = kNone;
  const Route* route = nullptr;
  http::Handler handler;
  bool has_handler = false;
  std::map<std::string, std::string> vars;
  bool has_vars = false;
};

struct RouterImpl {
  std::vector<std::unique_ptr<Route>> routes;
  std::string prefix_tpl;  // the template of the route this router hangs under
  bool has_prefix = false;
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

Route& Router::NewRoute() {
  // The constructor is private, so make_unique cannot call it. Holding the Route by pointer keeps
  // returned references valid when the vector grows.
  impl_->routes.push_back(std::unique_ptr<Route>(new Route(impl_.get())));
  return *impl_->routes.back();
}

std::string Route::Template() const { return regexp_ ? regexp_->tpl : std::string(); }

// Shared by Path and PathPrefix. It takes the route's private fields by reference because a free
// function cannot reach them. On an error the route gains no new matcher, and the first error is
// kept.
static Route& AddPathMatcher(Route& r, const Router::Impl& parent, bool has_own,
                             const std::string& own_tpl, std::string_view tpl, bool prefix,
                             std::shared_ptr<const Route::Matcher>& regexp,
                             std::vector<std::shared_ptr<const Route::Matcher>>& matchers,
                             platform::Error& err) {
  if (err) return r;
  if (!tpl.empty() && tpl[0] != '/') {
    err = platform::Error::New("mux: path must start with a slash, got " + Quote(tpl));
    return r;
  }
  std::string full;
  // The route's own template wins over the router's prefix as the base: PathPrefix("/a") and then
  // Path("/b") on one route gives "/a/b". Trailing slashes of the base are cut so that the slash
  // opening tpl is not doubled.
  bool joined = has_own || parent.has_prefix;
  if (joined) {
    std::string base = has_own ? own_tpl : parent.prefix_tpl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    full = base + std::string(tpl);
  } else {
    full = std::string(tpl);
  }
  auto toks = ParseTemplate(full);
  if (!toks.ok()) {
    err = toks.error();
    return r;
  }
  auto m = std::make_shared<Route::Matcher>();
  m->kind = Route::Matcher::kPath;
  m->tpl = full;
  m->prefix = prefix;
  m->toks = std::move(*toks);
  // regexp is replaced by the newest template, which later joins and the variables use; earlier
  // path matchers stay in matchers and must still match.
  regexp = m;
  matchers.push_back(m);
  return r;
}

Route& Route::Path(std::string_view tpl) {
  return AddPathMatcher(*this, *parent_, regexp_ != nullptr, Template(), tpl, false, regexp_,
                        matchers_, err_);
}

Route& Route::PathPrefix(std::string_view tpl) {
  return AddPathMatcher(*this, *parent_, regexp_ != nullptr, Template(), tpl, true, regexp_,
                        matchers_, err_);
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  auto m = std::make_shared<Matcher>();
  m->kind = Matcher::kMethods;
  for (std::string_view s : methods) {
    std::string up(s);
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    m->methods.push_back(std::move(up));
  }
  matchers_.push_back(std::move(m));
  return *this;
}

Route& Route::Handler(http::Handler h) {
  handler_ = std::move(h);
  return *this;
}

Router& Route::Subrouter() {
  auto impl = std::make_shared<Router::Impl>();
  // The child joins its templates to this route's full template, or to the inherited prefix when
  // the route has no path. Nested prefixes therefore accumulate, and a sub-router matches the
  // whole request path with nothing stripped.
  if (regexp_) {
    impl->prefix_tpl = regexp_->tpl;
    impl->has_prefix = true;
  } else {
    impl->prefix_tpl = parent_->prefix_tpl;
    impl->has_prefix = parent_->has_prefix;
  }
  auto m = std::make_shared<Matcher>();
  m->kind = Matcher::kSubrouter;
  m->sub = std::shared_ptr<Router>(new Router(std::move(impl)));
  // The matcher owns the sub-router, so the reference lasts as long as this route.
  Router& sub = *m->sub;
  matchers_.push_back(std::move(m));
  return sub;
}

bool Route::Matches(Request& r, Match& match) const {
  if (err_) return false;
  bool method_mismatch = false;
  for (const auto& m : matchers_) {
    bool ok = false;
    switch (m->kind) {
      case Matcher::kPath: {
        std::vector<std::string_view> vals;
        ok = MatchTokens(m->toks, 0, r.path, 0, m->prefix, vals);
        break;
      }
      case Matcher::kMethods:
        for (const auto& meth : m->methods) ok = ok || meth == r.method;
        if (!ok) {
          // Keep going: the mismatch counts only if the other matchers pass, so a route for
          // another path does not turn a 404 into a 405.
          method_mismatch = true;
          continue;
        }
        break;
      case Matcher::kSubrouter:
        ok = m->sub->Matches(r, match);
        break;
    }
    if (!ok) {
      // A sub-router without a match leaves kNotFound behind; clearing it gives the next route a
      // fresh start, while kMethodMismatch survives for the final answer.
      if (match.err == Match::kNotFound) match.err = Match::kNone;
      return false;
    }
  }
  if (method_mismatch) {
    match.err = Match::kMethodMismatch;
    return false;
  }
  // An earlier route may have recorded a mismatch; a full match with a handler cancels it, as when
  // PUT fails a POST-only route and then meets one without a method condition.
  if (match.err == Match::kMethodMismatch && handler_) {
    match.err = Match::kNone;
    match.handler = handler_;
    match.has_handler = true;
  }
  if (!match.route) match.route = this;
  if (!match.has_handler) {
    match.handler = handler_;
    match.has_handler = true;
  }
  match.has_vars = true;
  if (regexp_) {
    // Matches the path again to collect the values, since the loop above discards them. A name
    // used twice keeps its later value.
    std::vector<std::string_view> vals;
    if (MatchTokens(regexp_->toks, 0, r.path, 0, regexp_->prefix, vals)) {
      size_t k = 0;
      for (const Token& t : regexp_->toks) {
        if (t.var) match.vars[t.text] = std::string(vals[k++]);
      }
    }
  }
  return true;
}

bool Router::Matches(Request& r, Route::Match& match) const {
  for (const auto& route : impl_->routes) {
    if (route->Matches(r, match)) return true;
  }
  if (match.err == Route::Match::kMethodMismatch) return false;
  match.err = Route::Match::kNotFound;
  return false;
}

namespace {

// The target's scheme and authority, kept in a redirect for an absolute-form
// request ("http://host"); empty for the origin form.
std::string_view AbsolutePrefix(std::string_view target) {
  if (target.empty() || target[0] == '/') return {};
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return {};
  size_t path = target.find_first_of("/?", sep + 3);
  return target.substr(0, path == std::string_view::npos ? target.size() : path);
}

}  // namespace

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The path compared here is decoded, so the Location has to be escaped again. The query is
  // copied unchanged, and has_query_mark preserves a bare "?".
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string loc(AbsolutePrefix(r.request_uri));
    loc += EscapePath(clean);
    if (r.has_query_mark || !r.raw_query.empty()) loc += "?" + r.raw_query;
    w.header().Set("Location", std::move(loc));
    w.WriteHeader(301);
    return;
  }
  Route::Match match;
  // A route can match without having a handler; such a request falls through to the 405 or 404
  // below.
  if (Matches(r, match) && match.has_handler && match.handler) {
    r.vars = std::move(match.vars);
    match.handler(w, r);
    return;
  }
  if (match.err == Route::Match::kMethodMismatch) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w, r);
}

// ---------------------------------------------------------------------------
// Paths and targets

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  // ".." never cuts out below dotdot, which marks the root slash or, in a relative path, the end
  // of the leading ".." elements that a later ".." must not remove.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/' || (p[r] == '.' && (r + 1 == n || p[r + 1] == '/'))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element along with its slash: for "/a/b", w stops at 2 and leaves "/a";
        // for "/a" it stops at 1 and leaves "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes in front of an element, not after it, so only the bare root ends in a
      // slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string q;
  if (p[0] != '/') {
    q = "/";
    q += p;
  } else {
    q = std::string(p);
  }
  std::string np = Clean(q);
  // Clean drops the final slash: "/a/./" comes back as "/a" and ends up as "/a/". The root already
  // has its slash.
  if (q.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PathKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return platform::Error::New("invalid URL escape " + Quote(bad));
    }
    out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned bytes keep c >> 4 within 0 to 15 for values above 0x7f; 0xE2 gives "%E2".
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  auto fail = [&](std::string_view why) {
    return platform::Error::New("parse " + Quote(target) + ": " + std::string(why));
  };
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (target.empty()) return fail("invalid URI for request");
  RequestTarget t;
  if (target == "*") {
    t.path = t.raw_path = "*";
    return t;
  }
  std::string_view rest = target;
  // A scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    // A character that cannot belong to a scheme ends the scan, so the ':' in "/a:b" is never
    // reached and stays in the path.
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (alpha) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      t.scheme = std::string(rest.substr(0, i));
      for (char& s : t.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.has_query_mark = true;
    t.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') return fail("invalid URI for request");
  // "//" introduces an authority only after a scheme; "//device/sda" in origin form stays a path,
  // which ServeHTTP then redirects.
  if (!t.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    t.authority = std::string(auth.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
  }
  // Decoding comes after the split, so "%3F" becomes a '?' inside the path instead of starting the
  // query.
  auto path = DecodePath(rest);
  if (!path.ok()) return fail(path.error().message());
  t.path = std::move(*path);
  t.raw_path = std::string(rest);
  return t;
}

}  // namespace platform::http
