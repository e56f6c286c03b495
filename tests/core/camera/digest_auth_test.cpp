/*
 * Checks the client side of HTTP authentication: reading challenges, computing Digest and Basic
 * headers, and labelling UTF-8 bodies. A DigestAuthClient is built from challenge headers and
 * keeps their values between calls, so each nextAuthorization depends on the calls before it. The
 * cnonce comes from a function passed in, which lets the tests fix it and compare exact text.
 */
#include <gtest/gtest.h>

#include "core/camera/auth_logging_http_client.hpp"

namespace cvm {
namespace {

// The nonce and cnonce go into the hash, so the expected responses below hold for exactly these
// values. The opaque value is just sent back.
constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

DigestAuthClient client(const std::vector<std::string>& challenge, std::string user = "Mufasa",
                        std::string password = "Circle of Life", std::string cnonce = kCnonce) {
  // The cnonce is captured by value because the returned client calls the function after this
  // helper's parameters are gone.
  return DigestAuthClient(user, password, challenge, nullptr, [cnonce] { return cnonce; });
}

// The worked examples of RFC 7616 section 3.9.1.
TEST(DigestAuth, Rfc7616Examples) {
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    // The qop list offers two entries; the expected header carries the first, auth, without
    // quotes.
    auto digest = client({std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
                          c.algorithm + ", nonce=\"" + kNonce + "\", opaque=\"" + kOpaque + "\""});
    auto header = digest.nextAuthorization("GET", "http://www.example.org/dir/index.html", "");
    ASSERT_TRUE(header);
    // Comparing the whole header fixes the order of the parameters and which of them are quoted,
    // not just the hash.
    EXPECT_EQ(*header, std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"") + kNonce +
                           "\", uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"" + kCnonce +
                           "\", opaque=\"" + kOpaque + "\", algorithm=" + c.algorithm + ", response=\"" +
                           c.response + "\"")
        << c.algorithm;
  }
}

TEST(DigestAuth, HeaderOrderNonceCountAndFreshCnonce) {
  // The counter is shared by reference, so each cnonce request yields a new text: cn1, then cn2.
  int n = 0;
  DigestAuthClient digest("admin", "pw", {"Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\""}, nullptr,
                          [&n] { return "cn" + std::to_string(++n); });
  // The digest uri keeps the path and query but drops scheme, host and port. The challenge names
  // no algorithm, and the header then says MD5.
  auto first = digest.nextAuthorization("GET", "http://127.0.0.1:80/kAPI/element.cgi?action=read&group=Time", "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", "
                                 "uri=\"/kAPI/element.cgi?action=read&group=Time\", qop=auth, nc=00000001, "
                                 "cnonce=\"cn1\", algorithm=MD5, response=\""))
      << *first;
  auto second = digest.nextAuthorization("GET", "http://127.0.0.1/kAPI/x", "");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("nc=00000002, cnonce=\"cn2\""), std::string::npos) << *second;
  // A new challenge restarts the count.
  digest.readChallenge({"Digest nonce=\"def\""});
  // The new challenge held just a nonce, so the realm "cam" must survive from the first one while
  // nc falls from 2 back to 1.
  auto third = digest.nextAuthorization("GET", "http://127.0.0.1/kAPI/x", "");
  EXPECT_NE(third->find("realm=\"cam\", nonce=\"def\""), std::string::npos) << *third;
  EXPECT_NE(third->find("nc=00000001"), std::string::npos);
}

TEST(DigestAuth, WithoutQopOnlyTheFirstRequestCarriesTheHeader) {
  auto digest = client({"Digest realm=\"r\", nonce=\"n\""});
  auto first = digest.nextAuthorization("GET", "http://127.0.0.1/a", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("qop="), std::string::npos);
  EXPECT_NE(first->find("nc=00000001"), std::string::npos);  // nc and cnonce go even without qop
  // No new challenge arrived in between, so the second call returns an empty optional; callers
  // must check before using it.
  EXPECT_FALSE(digest.nextAuthorization("GET", "http://127.0.0.1/a", ""));
}

TEST(DigestAuth, ReadsTheDigestChallengeWhereverItStands) {
  // The Digest challenge may follow Basic in the same header, stand in a header of its own, or be
  // written in another case. The realm "a, b" shows that a comma inside quotes does not split the
  // challenge.
  struct Case {
    std::vector<std::string> headers;
    const char* realm;
  } cases[] = {
      {{"Basic realm=\"b\", Digest realm=\"d1\", nonce=\"n\""}, "d1"},
      {{"Basic realm=\"b\"", "digest realm=\"d2\", nonce=\"n\""}, "d2"},
      {{"DIGEST realm=\"a, b\", nonce=\"n\", qop=\"auth-int,auth\""}, "a, b"},
  };
  for (const auto& c : cases) {
    auto digest = client(c.headers);
    auto h = digest.nextAuthorization("GET", "http://127.0.0.1/", "");
    ASSERT_TRUE(h) << c.realm;
    EXPECT_NE(h->find(std::string("realm=\"") + c.realm + "\""), std::string::npos) << *h;
  }
  // A quoted qop list: its first entry is used.
  auto listed = client({"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\""});
  // The comma after auth-int in the searched text proves that a single entry was sent and not the
  // quoted list.
  EXPECT_NE(listed.nextAuthorization("POST", "http://127.0.0.1/", "x")->find("qop=auth-int,"), std::string::npos);
  // No Digest challenge at all: nothing is known, no header.
  EXPECT_FALSE(client({"Basic realm=\"b\""}).nextAuthorization("GET", "http://127.0.0.1/", ""));
}

TEST(DigestAuth, AuthIntHashesTheBodyAndSessHashesTheCnonce) {
  // Different bodies give different responses under auth-int, the same under auth.
  auto response = [](const char* qop, const char* algorithm, const char* body, const char* cnonce) {
    auto d = client({std::string("Digest realm=\"r\", nonce=\"n\", qop=\"") + qop + "\", algorithm=" + algorithm},
                    "u", "p", cnonce);
    auto h = *d.nextAuthorization("POST", "http://127.0.0.1/a", body);
    // The response is the last parameter, so the cut to the end of the header leaves out the parts
    // that differ for other reasons.
    return h.substr(h.find("response="));
  };
  EXPECT_NE(response("auth-int", "MD5", "a", "c"), response("auth-int", "MD5", "b", "c"));
  EXPECT_EQ(response("auth", "MD5", "a", "c"), response("auth", "MD5", "b", "c"));
  // A SHA-256 response has 64 hex digits; with the 11 characters of response="" the text is 75
  // long.
  EXPECT_EQ(response("auth", "SHA-256-sess", "", "c1").size(), std::string("response=\"\"").size() + 64);
}

TEST(DigestAuth, Failures) {
  // A Digest challenge that cannot be answered, through an unknown algorithm or a missing realm,
  // throws. That differs from having no Digest challenge, which gives an empty optional.
  EXPECT_THROW(client({"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512"}).nextAuthorization("GET", "http://h/", ""),
               std::runtime_error);
  EXPECT_THROW(client({"Digest nonce=\"n\""}).nextAuthorization("GET", "http://h/", ""), std::runtime_error);
}

TEST(AuthChallenges, ParsesSchemesParamsAndToken68) {
  // The "abc==" after Negotiate is one token and must not be read as a parameter named abc. The
  // Digest part has an unquoted realm and no blank after its comma, which are both allowed.
  auto c = parseChallenges({"Negotiate abc==, Basic realm=\"x, y\", Digest realm=r,nonce=\"n\""});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].scheme, "Negotiate");
  EXPECT_TRUE(c[0].params.empty());
  // Parameter names are looked up without regard to case.
  EXPECT_EQ(c[1].param("REALM"), "x, y");
  EXPECT_EQ(c[2].param("realm"), "r");
  EXPECT_EQ(c[2].param("nonce"), "n");
}

TEST(AuthRequests, Utf8BodyContentTypeRules) {
  // XML and text types gain a charset, JSON is left alone, and a charset already given is kept
  // even when it is not UTF-8. Without a type, text/plain is filled in.
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  } cases[] = {
      {std::nullopt, "text/plain; charset=utf-8"},
      {"text/xml", "text/xml; charset=utf-8"},
      {"application/xml", "application/xml; charset=utf-8"},
      {"application/soap+xml", "application/soap+xml; charset=utf-8"},
      {"application/json", "application/json"},
      {"text/xml; charset=iso-8859-1", "text/xml; charset=iso-8859-1"},
  };
  for (const auto& c : cases) {
    net::HttpRequest r;
    if (c.given) r.headers.add("Content-Type", *c.given);
    setUtf8Body(r, "<a/>");
    EXPECT_EQ(r.headers.get("content-type"), c.expected);
  }
  EXPECT_EQ(BasicAuthClient::headerValue("admin", "vorpy"), "Basic YWRtaW46dm9ycHk=");
  // The three bytes E9 3A 78 encode to "6Tp4"; in UTF-8 the name would take two bytes and give a
  // longer value.
  EXPECT_EQ(BasicAuthClient::headerValue("\xc3\xa9", "x"), "Basic 6Tp4");  // "é" as one ISO 8859-1 byte
}

}  // namespace
}  // namespace cvm
