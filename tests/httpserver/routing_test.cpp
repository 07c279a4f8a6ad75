// From request target to routing decision, the accept backoff: pure functions, table-driven.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "backoff.hpp"
#include "path.hpp"
#include "router.hpp"

namespace httpserver {
namespace {

struct PathCase {
  std::string method;
  std::string target;
  std::string path;   // expected route path
  std::string query;  // expected raw query
};

TEST(ChoosePath, RoutesDecodedPathOnlyWhenClientEncodedItCanonically) {
  // The cases fit one rule: the decoded path counts only when encoding it again gives the client's
  // bytes. /a%20b decodes to "/a b", which encodes back to /a%20b, so the decoded form is routed.
  // /a%2fb decodes to /a/b, which encodes to itself and not to /a%2fb, so the raw form stays.
  const std::vector<PathCase> cases = {
      {"GET", "/metrics", "/metrics", ""},
      {"GET", "/metrics?x=1", "/metrics", "x=1"},
      {"GET", "/metrics?", "/metrics", ""},
      {"GET", "/metrics/", "/metrics/", ""},
      {"GET", "/%6Detrics", "/%6Detrics", ""},    // not the canonical encoding: raw
      {"GET", "/metrics%3Fx", "/metrics?x", ""},  // canonical: "?" stays encoded
      {"GET", "/a%20b", "/a b", ""},              // canonical: decoded
      {"GET", "/a%2fb", "/a%2fb", ""},            // lower-case hex is not canonical
      {"GET", "/a%2Fb", "/a%2Fb", ""},            // "/" needs no escape: raw
      {"GET", "/caf%C3%A9", "/caf\xC3\xA9", ""},
      {"GET", "/a+b", "/a+b", ""},
      {"GET", "/a!b", "/a!b", ""},                       // "!" would be escaped: raw, same bytes
      {"GET", "/m?pretty&x=%zz", "/m", "pretty&x=%zz"},  // the query is not decoded here
      {"GET", "*", "*", ""},
      {"OPTIONS", "*", "*", ""},
      {"GET", "http://localhost:9555/metrics?x=1", "/metrics", "x=1"},
      {"GET", "HTTP://localhost/metrics", "/metrics", ""},
      {"GET", "http://localhost", "", ""},
      {"GET", "urn:x", "", ""},
      {"CONNECT", "localhost:9555", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // An absolute target without a path, an opaque one such as urn:x and CONNECT's host and port
    // all succeed with an empty path. They are left for the router to answer as not found.
    const auto chosen = ChoosePath(c.method, c.target);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
    EXPECT_EQ(chosen->path, c.path);
    EXPECT_EQ(chosen->query, c.query);
  }
}

// Refused before any routing, unlike an unknown path. An escape needs two hexadecimal digits after
// "%", and a GET target that is not "*" needs a leading "/" or a scheme, which is empty in ":x".
TEST(ChoosePath, RejectsTargetsThatAreNoRequestURI) {
  for (const std::string target : {"/%zz", "/%4", "/metrics%", "metrics", ":x", "/a%G0"}) {
    SCOPED_TRACE(target);
    const auto chosen = ChoosePath("GET", target);
    ASSERT_FALSE(chosen.has_value());
  }
  EXPECT_EQ(ChoosePath("GET", "/%zz").error().Text(), "invalid URL escape");
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRestUpperCase) {
  EXPECT_EQ(EscapePath("/metrics"), "/metrics");
  // Left raw, "?" and "#" would end the path and "%" would read as the start of an escape.
  EXPECT_EQ(EscapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(EscapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
  EXPECT_EQ(EscapePath("/\xC3\xA9!*'()"), "/%C3%A9%21%2A%27%28%29");
}

TEST(HasQueryParam, FindsTheNameWithOrWithoutValue) {
  struct Case {
    std::string query;
    bool pretty;
  };
  // Each pair between "&" is judged alone, so the bad x=%zz does not hide the pretty behind it.
  // Names are compared after decoding: %70 is "p", so %70retty counts.
  const std::vector<Case> cases = {
      {"pretty", true},       {"pretty=", true},     {"pretty=0", true}, {"x=1&pretty", true},
      {"%70retty", true},     {"&&pretty&", true},   {"", false},        {"prettyx", false},
      {"x=pretty", false},    {"pretty;x=1", false},  // a pair holding ";" is skipped
      {"pretty=%zz", false},                          // so is a pair with a bad escape
      {"pretty+", false},                             // "+" is a blank: "pretty "
      {"x=%zz&pretty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(HasQueryParam(c.query, "pretty"), c.pretty);
  }
}

TEST(Router, OneRouteGivesHandlerOptionsMethodNotAllowedOrNotFound) {
  Router router;
  ASSERT_TRUE(router.Add("GET", "/metrics", 7));
  struct Case {
    std::string method;
    std::string path;
    RouteKind kind;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", RouteKind::Route},
      {"OPTIONS", "/metrics", RouteKind::Options},
      {"POST", "/metrics", RouteKind::MethodNotAllowed},
      {"HEAD", "/metrics", RouteKind::MethodNotAllowed},
      {"get", "/metrics", RouteKind::MethodNotAllowed},
      {"BREW", "/metrics", RouteKind::MethodNotAllowed},
      {"GET", "/metrics/", RouteKind::NotFound},
      {"GET", "/METRICS", RouteKind::NotFound},
      {"GET", "/metric", RouteKind::NotFound},
      {"GET", "/", RouteKind::NotFound},
      {"GET", "", RouteKind::NotFound},
      {"OPTIONS", "/other", RouteKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RouteMatch match = router.Find(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    // A known path reports its route path and allowed methods even when the method does not fit,
    // since a 405 or OPTIONS answer needs them for its Allow header. An unknown path leaves both
    // empty.
    if (c.kind == RouteKind::NotFound) {
      EXPECT_EQ(match.path, "");
      EXPECT_EQ(match.allow, "");
    } else {
      EXPECT_EQ(match.path, "/metrics");
      EXPECT_EQ(match.allow, "OPTIONS, GET");
    }
  }
  EXPECT_EQ(router.Find("GET", "/metrics").handler, 7u);
}

TEST(Router, AllowedMethodsFollowTheFixedOrderWhateverTheOrderOfAdding) {
  Router router;
  ASSERT_TRUE(router.Add("POST", "/x", 0));
  ASSERT_TRUE(router.Add("REPORT", "/x", 1));
  ASSERT_TRUE(router.Add("GET", "/x", 2));
  ASSERT_TRUE(router.Add("CONNECT", "/x", 3));
  ASSERT_TRUE(router.Add("OPTIONS", "/x", 4));
  // PUT has no route here, so only the list is of interest: OPTIONS comes first although it was
  // added last.
  EXPECT_EQ(router.Find("PUT", "/x").allow, "OPTIONS, CONNECT, GET, POST, REPORT");
  // A route of its own for OPTIONS takes precedence over the built-in answer.
  EXPECT_EQ(router.Find("OPTIONS", "/x").kind, RouteKind::Route);
  EXPECT_EQ(router.Find("OPTIONS", "/x").handler, 4u);
  // Methods are matched with their case, so "get" is as unknown to Add as BREW, and both are
  // refused.
  EXPECT_FALSE(router.Add("get", "/x", 5));
  EXPECT_FALSE(router.Add("BREW", "/x", 5));
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsAndStopsAtOneSecond) {
  using std::chrono::milliseconds;
  // Each call gets the delay before it. From 5 ms, seven doublings reach 640; the next would be
  // 1280 and is held at 1000, shown as 1s. Zero stands for no failure yet and starts the row at 5.
  std::vector<std::string> shown;
  milliseconds delay{0};
  for (int failure = 0; failure < 11; ++failure) {
    delay = NextAcceptDelay(delay);
    shown.push_back(FormatDelay(delay));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s", "1s"}));
  EXPECT_EQ(NextAcceptDelay(milliseconds{0}), milliseconds{5});  // after a success
}

TEST(AcceptBackoff, RetriesResourceShortagesAndEndsOnAnythingElse) {
  // A shortage or a network fault can pass, so waiting helps. The errors of the second loop
  // concern the listening socket or the call itself, and a retry would meet them again and again.
  for (const int errnum : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN, EPROTO, ENETDOWN}) {
    EXPECT_TRUE(IsTemporaryAcceptError(errnum)) << errnum;
  }
  for (const int errnum : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    EXPECT_FALSE(IsTemporaryAcceptError(errnum)) << errnum;
  }
}

}  // namespace
}  // namespace httpserver
