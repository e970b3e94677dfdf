#include <gtest/gtest.h>

#include "transport/vynIdAuthentication.h"
#include "transport/vynIdCoderMIME.h"
#include "transport/vynIdHTTPHeaderInfo.h"

namespace {

// Digest with the client nonce of a published example.
class TFixedCNonceDigest : public TIdDigestAuthentication {
public:
  std::string cnonce;

protected:
  std::string NewCNonce() override { return cnonce; }
};

void Challenge(TIdAuthentication& AAuth, std::initializer_list<const char*> ALines) {
  TStringList lines;
  for (const char* l : ALines) lines.Add(l);
  AAuth.SetAuthParams(lines);
}

// The value of a name=value or name="value" parameter of an Authorization value.
std::string ParamOf(const std::string& AValue, const std::string& AName) {
  TStringList params = detail::ParseChallengeParams(AValue);
  return params.Values(AName);
}

TEST(AuthChallenge, ParametersQuotedAndBare) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"Basic realm=\"a \\\"b\\\" c\"", "realm", "a \"b\" c"},
      {"Digest realm=\"x, y\", nonce=abc , qop=\"auth,auth-int\"", "nonce", "abc"},
      {"Digest realm=\"x, y\", nonce=abc , qop=\"auth,auth-int\"", "qop", "auth,auth-int"},
      {"Digest realm=\"x, y\", nonce=abc", "realm", "x, y"},
      {"Digest REALM=r", "realm", "r"},
      {"Digest a=1, a=2", "a", "1"},
      {"Basic", "realm", ""},
      // Malformed tails end the parse without hanging.
      {"Basic realm=\"open", "realm", "open"},
      {"Basic noequals", "realm", ""},
      {"Basic realm=\"x\\", "realm", "x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseChallengeParams(c.line).Values(c.name), c.value) << c.line;
}

TEST(BasicAuth, CredentialsAndSteps) {
  TIdBasicAuthentication auth;
  Challenge(auth, {"Digest realm=\"other\"", "Basic realm=\"WallyWorld\""});
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnAskTheProgram);
  EXPECT_EQ(auth.Realm(), "WallyWorld");
  auth.SetUsername("Aladdin");
  auth.SetPassword("open sesame");
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnDoRequest);
  // RFC 7617 section 2.
  EXPECT_EQ(auth.Authentication(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(auth.CurrentStep(), 0);
  EXPECT_EQ(auth.Steps(), 1);
  EXPECT_FALSE(auth.KeepAlive());

  TIdBasicAuthentication empty;
  empty.SetUsername("user");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(empty.Authentication().substr(6)), "user:");
}

TEST(BasicAuth, CharsetOfTheChallenge) {
  // RFC 7617 section 2.1: UTF-8 when the server asks for it, one byte per
  // character otherwise.
  TIdBasicAuthentication utf8;
  Challenge(utf8, {"Basic realm=\"foo\", charset=\"UTF-8\""});
  utf8.SetUsername("test");
  utf8.SetPassword("123\xC2\xA3");
  utf8.Next();
  EXPECT_EQ(utf8.Authentication(), "Basic dGVzdDoxMjPCow==");
  TIdBasicAuthentication latin1;
  Challenge(latin1, {"Basic realm=\"foo\""});
  latin1.SetUsername("test");
  latin1.SetPassword("123\xC2\xA3");
  latin1.Next();
  EXPECT_EQ(latin1.Authentication(), "Basic dGVzdDoxMjOj");
}

TEST(DigestAuth, PublishedExamples) {
  struct Case {
    const char* challenge;
    const char* password;
    const char* cnonce;
    const char* response;
  } cases[] = {
      // RFC 2617 section 3.5 (offered auth alone).
      {"Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      // RFC 7616 section 3.9.1, MD5.
      {"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
       "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", nullptr},
  };
  for (const auto& c : cases) {
    TFixedCNonceDigest auth;
    auth.cnonce = c.cnonce;
    Challenge(auth, {c.challenge});
    auth.SetUsername("Mufasa");
    auth.SetPassword(c.password);
    ASSERT_EQ(auth.Next(), TIdAuthWhatsNext::wnDoRequest);
    auth.SetRequest("GET", "/dir/index.html");
    std::string value = auth.Authentication();
    EXPECT_EQ(value.rfind("Digest username=\"Mufasa\", realm=", 0), 0u) << value;
    EXPECT_EQ(ParamOf(value, "uri"), "/dir/index.html");
    EXPECT_EQ(ParamOf(value, "nc"), "00000001");
    EXPECT_EQ(ParamOf(value, "cnonce"), c.cnonce);
    EXPECT_FALSE(ParamOf(value, "opaque").empty());
    if (c.response) {
      EXPECT_EQ(ParamOf(value, "qop"), "auth");
      EXPECT_EQ(ParamOf(value, "response"), c.response);
    } else {
      // Offered both: auth-int wins, and the (empty) body is in the hash.
      EXPECT_EQ(ParamOf(value, "qop"), "auth-int");
      EXPECT_NE(ParamOf(value, "response"), "8ca523f5e9506fed4657c9700eebdbec");
    }
  }
}

TEST(DigestAuth, NonceCountAndSteps) {
  TIdDigestAuthentication auth;
  auth.SetUsername("u");
  auth.SetPassword("p");
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""});
  EXPECT_EQ(auth.Authentication(), "Digest");  // nothing decided yet
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnDoRequest);
  EXPECT_EQ(auth.CurrentStep(), 1);
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnDoRequest);  // decided already
  EXPECT_EQ(ParamOf(auth.Authentication(), "nc"), "00000001");
  EXPECT_EQ(auth.CurrentStep(), 0);
  auth.Next();
  EXPECT_EQ(ParamOf(auth.Authentication(), "nc"), "00000002");
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=TRUE"});
  auth.Next();
  EXPECT_TRUE(auth.Stale());
  std::string value = auth.Authentication();
  EXPECT_EQ(ParamOf(value, "nc"), "00000001");
  EXPECT_EQ(ParamOf(value, "algorithm"), "MD5");
  // Without qop: no qop, nc or cnonce.
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n3\""});
  auth.Next();
  value = auth.Authentication();
  EXPECT_EQ(value.find("qop="), std::string::npos);
  EXPECT_EQ(value.find("cnonce="), std::string::npos);
  EXPECT_EQ(value.find("opaque="), std::string::npos);
}

TEST(DigestAuth, AsksForCredentialsAndRefusesOtherAlgorithms) {
  TIdDigestAuthentication auth;
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n\""});
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnAskTheProgram);
  auth.SetUsername("u");
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"});
  try {
    auth.Next();
    ADD_FAILURE();
  } catch (const EIdInvalidAlgorithm& e) {
    EXPECT_STREQ(e.what(), "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
  }
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS"});
  EXPECT_EQ(auth.Next(), TIdAuthWhatsNext::wnDoRequest);
}

TEST(DigestAuth, QuotesInValuesCannotAddParameters) {
  TIdDigestAuthentication auth;
  auth.SetUsername("a\", response=\"x");
  auth.SetPassword("p");
  Challenge(auth, {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""});
  auth.Next();
  std::string value = auth.Authentication();
  EXPECT_EQ(ParamOf(value, "username"), "a\", response=\"x");
  EXPECT_EQ(ParamOf(value, "response").size(), 32u);
}

TEST(AuthRegistry, LookupsIgnoreLetterCase) {
  EXPECT_EQ(FindAuthScheme("basic"), detail::AuthClassOf<TIdBasicAuthentication>);
  EXPECT_EQ(FindAuthScheme("DIGEST"), detail::AuthClassOf<TIdDigestAuthentication>);
  EXPECT_EQ(FindAuthScheme("Bearer"), nullptr);
  // Registering "basic" replaces the class of "Basic".
  RegisterAuthScheme("basic", detail::AuthClassOf<TIdDigestAuthentication>);
  EXPECT_EQ(FindAuthScheme("Basic"), detail::AuthClassOf<TIdDigestAuthentication>);
  RegisterAuthScheme("Basic", detail::AuthClassOf<TIdBasicAuthentication>);
  RegisterAuthScheme("X-Test", detail::AuthClassOf<TIdBasicAuthentication>);
  auto made = FindAuthScheme("x-test")();
  EXPECT_NE(dynamic_cast<TIdBasicAuthentication*>(made.get()), nullptr);
  UnregisterAuthScheme("X-TEST");
  EXPECT_EQ(FindAuthScheme("X-Test"), nullptr);
  UnregisterAuthScheme("never-registered");
}

TEST(AuthHeaders, RequestAuthorizationLine) {
  TIdRequestHeaderInfo req;
  req.SetHeaders();
  EXPECT_EQ(req.RawHeaders().IndexOfName("Authorization"), -1);
  req.Username = "Aladdin";
  req.Password = "open sesame";
  req.BasicAuthentication = true;
  req.MethodOverride = "PATCH";
  req.SetHeaders();
  EXPECT_EQ(req.RawHeaders().Values("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_NE(dynamic_cast<TIdBasicAuthentication*>(req.Authentication()), nullptr);
  // Written before the method override line.
  EXPECT_LT(req.RawHeaders().IndexOfName("Authorization"), req.RawHeaders().IndexOfName("X-HTTP-Method-Override"));
  // The object is kept: later field changes do not rebuild it.
  req.Username = "other";
  req.SetHeaders();
  EXPECT_EQ(req.RawHeaders().Values("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Clear leaves the object; a Digest object at step 0 writes "Digest".
  req.Clear();
  EXPECT_NE(req.Authentication(), nullptr);
  req.SetAuthentication(std::make_unique<TIdDigestAuthentication>());
  req.SetHeaders();
  EXPECT_EQ(req.RawHeaders().Values("Authorization"), "Digest");
}

TEST(AuthHeaders, ProxyAuthorizationLine) {
  TIdProxyConnectionInfo proxy;
  proxy.ProxyServer = "Proxy.Local";
  proxy.ProxyPort = 3128;
  TIdHeaderList headers(TIdHeaderQuotingType::QuoteHTTP);
  proxy.SetHeaders(headers);
  EXPECT_EQ(headers.Count(), 0);
  proxy.BasicAuthentication = true;
  proxy.ProxyUsername = "Aladdin";
  proxy.ProxyPassword = "open sesame";
  proxy.SetHeaders(headers);
  EXPECT_EQ(headers.Values("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_NE(proxy.Authentication(), nullptr);
  // Letter case of the server does not matter; another server or port frees it.
  proxy.ProxyServer = "proxy.local";
  EXPECT_NE(proxy.Authentication(), nullptr);
  proxy.ProxyPort = 8080;
  EXPECT_EQ(proxy.Authentication(), nullptr);
  proxy.SetAuthentication(std::make_unique<TIdBasicAuthentication>());
  proxy.ProxyServer = "elsewhere";
  EXPECT_EQ(proxy.Authentication(), nullptr);
}

TEST(AuthManager, KeepsURLWithoutUserAndFragmentAndACopyOfParams) {
  TIdAuthenticationManager manager;
  TIdBasicAuthentication auth;
  auth.SetUsername("u");
  auth.SetPassword("p");
  manager.AddAuthentication(auth, TIdURI("http://u:p@example.com:8080/a/b?q=1#frag"));
  ASSERT_EQ(manager.Authentications().Count(), 1);
  TIdAuthenticationItem& item = manager.Authentications().Items(0);
  EXPECT_EQ(item.URL().URI(), "http://example.com:8080/a/b?q=1");
  auth.SetPassword("changed");
  EXPECT_EQ(item.Params().Count(), 2);
  EXPECT_EQ(item.Params()[1], "Password: p");
  EXPECT_THROW(manager.Authentications().Items(1), EListError);
}

}  // namespace
