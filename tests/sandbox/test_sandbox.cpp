// The sandbox service's answers, driven without the network through
// Service::Handle: the token endpoint, the access-token checks, the hopper,
// order and exchange endpoints over their in-memory state, webhook
// registration, and bad input. Its strict JSON reader and the signature have
// their own cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/sandbox/sandbox.h"
#include "tools/sandbox/sandbox_json.h"

namespace {

using sandbox::Request;
using sandbox::Response;
using sandbox::Service;
namespace json = sandbox::json;

constexpr const char* kId = "the-id";
constexpr const char* kSecret = "the-secret";

class SandboxTest : public ::testing::Test {
protected:
  static sandbox::Options Settings() {
    sandbox::Options o;
    o.ClientId = kId;
    o.ClientSecret = kSecret;
    return o;
  }

  Response Call(const std::string& aMethod, const std::string& aPath, const std::string& aBody = {},
                const std::string& aToken = {}) {
    Request q;
    q.Method = aMethod;
    const std::size_t mark = aPath.find('?');
    q.Path = aPath.substr(0, mark);
    if (mark != std::string::npos) q.Query = aPath.substr(mark + 1);
    q.Body = aBody;
    q.Headers.emplace_back("Content-Type", "application/json");
    if (!aToken.empty()) q.Headers.emplace_back("access-token", aToken);
    return service.Handle(q);
  }
  Response Auth(const std::string& aMethod, const std::string& aPath, const std::string& aBody = {}) {
    if (token.empty()) token = NewToken();
    return Call(aMethod, aPath, aBody, token);
  }
  std::string NewToken() {
    Response r = Call("POST", "/oauth2/token",
                      std::string("grant_type=client_credentials&client_id=") + kId + "&client_secret=" + kSecret);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Member(r.Body, {"access_token"});
  }
  // The member at aPath of a JSON text, as text ("" when absent).
  static std::string Member(const std::string& aText, std::vector<std::string> aPath) {
    json::Value v;
    std::string why;
    if (!json::Parse(aText, v, why)) return "(not JSON: " + why + ")";
    const json::Value* at = &v;
    for (const std::string& name : aPath) {
      at = at->Find(name);
      if (!at) return {};
    }
    if (at->Type == json::Kind::Array) return std::to_string(at->Items.size()) + " items";
    return at->Text;
  }

  Service service{Settings()};
  std::string token;
};

TEST(SandboxJSON, StrictReader) {
  struct Case {
    const char* Text;
    bool Valid;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {R"( [1, -0.5, 2e10, 1E-3] )", true},
      {R"("\u00e9\ud83d\ude00\n")", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"tru", false},
      {R"("\x")", false},
      {R"("\ud800")", false},
      {"\"a\nb\"", false},
      {"{} {}", false},
      {R"({"name":"My "bot""})", false},  // what an unescaped quote in a hopper name gives
      {"{\"order_id\": abc}", false},     // what a non-numeric order id gives
  };
  for (const Case& c : cases) {
    json::Value v;
    std::string why;
    EXPECT_EQ(json::Parse(c.Text, v, why), c.Valid) << c.Text << " " << why;
  }
  // Nesting is bounded, so a hostile body cannot exhaust the stack.
  json::Value v;
  std::string why;
  EXPECT_TRUE(json::Parse(std::string(60, '[') + std::string(60, ']'), v, why));
  EXPECT_FALSE(json::Parse(std::string(100000, '['), v, why));

  ASSERT_TRUE(json::Parse(R"({"s":"\u00e9\ud83d\ude00","n":12.5})", v, why));
  EXPECT_EQ(v.Find("s")->Text, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v.Find("n")->Number, 12.5);
}

TEST(SandboxJSON, WriterEscapesAndReadsBack) {
  const std::string nasty = "q\"b\\n\n\x01 \xc3\xa9";
  const std::string text = json::Object().Str("s", nasty).Num("x", 0.1).Num("big", 43250.5).Int("i", -3).Text();
  json::Value v;
  std::string why;
  ASSERT_TRUE(json::Parse(text, v, why)) << text;
  EXPECT_EQ(v.Find("s")->Text, nasty);
  EXPECT_EQ(v.Find("x")->Number, 0.1);
  EXPECT_EQ(json::Number(0.002), "0.002");
  EXPECT_EQ(json::Number(100), "100");
}

TEST(SandboxSignature, IsHexHMACSHA256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(sandbox::Signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(SandboxTest, TokenEndpoint) {
  struct Case {
    const char* Name;
    std::string Body;
    int Status;
    const char* Error;
  } cases[] = {
      {"right", std::string("grant_type=client_credentials&scope=read&client_id=") + kId + "&client_secret=" + kSecret,
       200, ""},
      {"encoded", "grant_type=client_credentials&client_id=the%2Did&client_secret=the-secret", 200, ""},
      {"wrong secret", std::string("grant_type=client_credentials&client_id=") + kId + "&client_secret=x", 400,
       "invalid_client"},
      {"wrong id", std::string("grant_type=client_credentials&client_id=x&client_secret=") + kSecret, 400,
       "invalid_client"},
      {"no secret", std::string("grant_type=client_credentials&client_id=") + kId, 400, "invalid_client"},
      {"no grant", std::string("client_id=") + kId + "&client_secret=" + kSecret, 400, "unsupported_grant_type"},
      {"password grant", std::string("grant_type=password&client_id=") + kId + "&client_secret=" + kSecret, 400,
       "unsupported_grant_type"},
      {"unknown code",
       std::string("grant_type=authorization_code&code=x&client_id=") + kId + "&client_secret=" + kSecret, 400,
       "invalid_grant"},
      {"garbage", "%%%&&&===", 400, "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Response r = Call("POST", "/oauth2/token", c.Body);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    EXPECT_EQ(Member(r.Body, {"error"}), c.Error);
    if (c.Status == 200) {
      EXPECT_EQ(Member(r.Body, {"access_token"}).size(), 40u);
      EXPECT_EQ(Member(r.Body, {"expires_in"}), "3600");
    } else {
      // What the OAuth2 client reads from a 400 answer.
      EXPECT_FALSE(Member(r.Body, {"error_description"}).empty());
    }
  }
  EXPECT_EQ(service.TokensIssued(), 2);
  EXPECT_EQ(Call("GET", "/oauth2/token").Status, 405);
}

TEST_F(SandboxTest, AuthorizationCodeIsUsableOnce) {
  Response r = Call("GET", std::string("/oauth2/authorize?response_type=code&client_id=") + kId +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080&state=s%201&scope=read");
  ASSERT_EQ(r.Status, 302) << r.Body;
  ASSERT_EQ(r.Location.rfind("http://127.0.0.1:8080?code=", 0), 0u) << r.Location;
  EXPECT_NE(r.Location.find("&state=s%201"), std::string::npos) << r.Location;
  const std::string code = r.Location.substr(27, r.Location.find('&') - 27);
  const std::string exchange =
      "grant_type=authorization_code&code=" + code + "&client_id=" + kId + "&client_secret=" + kSecret;
  EXPECT_EQ(Call("POST", "/oauth2/token", exchange).Status, 200);
  EXPECT_EQ(Call("POST", "/oauth2/token", exchange).Status, 400);
}

// The browser, and the code with it, is only ever sent back to this machine,
// judged by the host the URL really names; the Location stays one line.
TEST_F(SandboxTest, AuthorizeRedirectsOnlyToLoopback) {
  struct Case {
    std::string RedirectURI;  // as the query carries it (form-encoded where it matters)
    bool Accepted;
  } cases[] = {
      {"http://127.0.0.1:8080/cb", true},
      {"http://localhost/cb?x=1", true},
      {"https://LocalHost:5/cb", true},
      {"http://[::1]:9/cb", true},
      {"http://127.0.0.1", true},
      {"https://evil.example/", false},
      {"http://127.0.0.1@evil.example/cb", false},
      {"http://127.0.0.1:80@evil.example/cb", false},
      {"http://user@127.0.0.1/cb", false},
      {"http://localhost.evil.example/cb", false},
      {"http://127.0.0.1.evil.example/cb", false},
      {"http://evil[::1]/cb", false},
      {"http://127.0.0.1:0/cb", false},
      {"http://127.0.0.1:99999/cb", false},
      {"http://127.0.0.1/cb%0D%0ASet-Cookie:%20x=1", false},
      {"http://127.0.0.1/cb%0Ax", false},
      {"http://127.0.0.1/c%20b", false},
      {"http://127.0.0.1/cb#frag", false},
      {"http://127.0.0.1\\@evil.example/cb", false},
      {"ftp://127.0.0.1/cb", false},
      {"//127.0.0.1/cb", false},
      {"/cb", false},
  };
  for (const Case& c : cases) {
    const Response r = Call(
        "GET", std::string("/oauth2/authorize?response_type=code&client_id=") + kId + "&redirect_uri=" + c.RedirectURI);
    EXPECT_EQ(r.Status, c.Accepted ? 302 : 400) << c.RedirectURI << " " << r.Location;
    if (!c.Accepted) {
      EXPECT_EQ(Member(r.Body, {"error"}), "invalid_request") << c.RedirectURI;
      EXPECT_TRUE(r.Location.empty()) << c.RedirectURI;
    }
  }
}

TEST_F(SandboxTest, AccessTokenIsChecked) {
  EXPECT_EQ(Call("GET", "/v1/hopper").Status, 401);
  EXPECT_EQ(Member(Call("GET", "/v1/hopper").Body, {"error"}), "unauthorized");
  EXPECT_EQ(Call("GET", "/v1/hopper", {}, "not-a-token").Status, 401);
  EXPECT_EQ(Auth("GET", "/v1/hopper").Status, 200);
  // A token past its lifetime is refused.
  service.SetExpiresIn(0);
  const std::string stale = NewToken();
  Response r = Call("GET", "/v1/hopper", {}, stale);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(Member(r.Body, {"error"}), "expired_token");
  // Every endpoint but the three public market reads wants one.
  for (const char* path : {"/v1/hopper/1", "/v1/hopper/1/order", "/v1/hopper/1/position", "/v1/hopper/1/trade",
                           "/v1/exchange/binance/BTC-USDT/orderbook/5", "/v1/api/webhooks"})
    EXPECT_EQ(Call("GET", path).Status, 401) << path;
  for (const char* path : {"/v1/exchange", "/v1/exchange/binance/ticker", "/v1/exchange/binance/ticker/BTC-USDT"})
    EXPECT_EQ(Call("GET", path).Status, 200) << path;
}

TEST_F(SandboxTest, HopperToggleAsTheWindowSendsIt) {
  Response read = Auth("GET", "/v1/hopper/1");
  ASSERT_EQ(read.Status, 200);
  EXPECT_EQ(Member(read.Body, {"data", "hopper", "name"}), "Sandbox BTC hopper");
  EXPECT_EQ(Member(read.Body, {"data", "hopper", "paper_trading"}), "0");
  // The record the window writes back: name and enabled on top, the rest in
  // config.
  Response r = Auth("PATCH", "/v1/hopper/1",
                    R"({"name":"Sandbox BTC hopper","enabled":0,"config":{"base_currency":"USDT","exchange":"binance",)"
                    R"("paper_trading":1,"buying_enabled":1,"selling_enabled":1}})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  read = Auth("GET", "/v1/hopper/1");
  EXPECT_EQ(Member(read.Body, {"data", "hopper", "enabled"}), "0");
  EXPECT_EQ(Member(read.Body, {"data", "hopper", "paper_trading"}), "1");

  // A refused update changes nothing, not even the members before the bad one.
  for (const char* body : {R"({"name":"new","enabled":2})", R"({"name":"new","config":{"exchange":"nowhere"}})",
                           R"({"name":"","enabled":1})", R"({"config":[1]})", R"({"name":"new","enabled":"1"})"}) {
    r = Auth("PATCH", "/v1/hopper/1", body);
    EXPECT_EQ(r.Status, 400) << body;
  }
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1").Body, {"data", "hopper", "name"}), "Sandbox BTC hopper");
}

TEST_F(SandboxTest, HopperCreateListDelete) {
  Response created = Auth("POST", "/v1/hopper", R"({"name":"My bot"})");
  ASSERT_EQ(created.Status, 200) << created.Body;
  const std::string id = Member(created.Body, {"data", "hopper", "id"});
  EXPECT_EQ(id, "3");
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper").Body, {"data", "hoppers"}), "3 items");
  EXPECT_EQ(Auth("DELETE", "/v1/hopper/" + id).Status, 200);
  EXPECT_EQ(Auth("GET", "/v1/hopper/" + id).Status, 404);
  EXPECT_EQ(Auth("DELETE", "/v1/hopper/" + id).Status, 404);
  // The window's Cancel sends an empty id.
  EXPECT_EQ(Auth("GET", "/v1/hopper/").Status, 404);
  EXPECT_EQ(Auth("POST", "/v1/hopper", R"({"name":42})").Status, 400);
  EXPECT_EQ(Auth("POST", "/v1/hopper", R"({})").Status, 400);
}

TEST_F(SandboxTest, OrderLifecycle) {
  // A market order fills at once: a trade, a bigger position.
  Response market = Auth("POST", "/v1/hopper/1/order", R"({"order_type":"buy","coin":"BTC","amount":0.002})");
  ASSERT_EQ(market.Status, 200) << market.Body;
  EXPECT_EQ(Member(market.Body, {"data", "status"}), "filled");
  const std::string trades = Auth("GET", "/v1/hopper/1/trade").Body;
  EXPECT_EQ(Member(trades, {"data", "trades"}), "1 items");
  EXPECT_EQ(Auth("GET", "/v1/hopper/1/trade/5001").Status, 200);
  EXPECT_EQ(Auth("GET", "/v1/hopper/1/trade/5002").Status, 404);
  EXPECT_NE(Auth("GET", "/v1/hopper/1/position").Body.find(R"("coin":"BTC","amount":0.502)"), std::string::npos);

  // Limit orders stay open until cancelled or deleted.
  auto limit = [&] {
    Response r = Auth("POST", "/v1/hopper/1/order", R"({"order_type":"sell","coin":"BTC","amount":0.1,"price":100})");
    EXPECT_EQ(Member(r.Body, {"data", "status"}), "open");
    return Member(r.Body, {"data", "order_id"});
  };
  const std::string a = limit(), b = limit(), c = limit();
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/order").Body, {"data", "orders"}), "3 items");
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/order/" + a).Body, {"data", "order", "status"}), "open");

  EXPECT_EQ(Auth("DELETE", "/v1/hopper/1/order/" + a).Status, 200);
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/order/" + a).Body, {"data", "order", "status"}), "cancelled");
  EXPECT_EQ(Auth("DELETE", "/v1/hopper/1/order/" + a).Status, 400);  // no longer open

  EXPECT_EQ(Auth("DELETE", "/v1/hopper/1/order", "{\"order_id\": " + b + "}").Status, 200);
  EXPECT_EQ(Auth("GET", "/v1/hopper/1/order/" + b).Status, 404);
  EXPECT_EQ(Auth("DELETE", "/v1/hopper/1/order", "{\"order_id\": " + b + "}").Status, 404);

  Response all = Auth("DELETE", "/v1/hopper/1/order/all");
  EXPECT_EQ(Member(all.Body, {"data", "deleted"}), "1");
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/order").Body, {"data", "orders"}), "0 items");
  EXPECT_EQ(Auth("GET", "/v1/hopper/1/order/" + c).Status, 404);
}

TEST_F(SandboxTest, BadOrdersAreRefused) {
  const char* bodies[] = {
      R"({"coin":"BTC","amount":1})",                               // no side
      R"({"order_type":"hold","coin":"BTC","amount":1})",           // unknown side
      R"({"order_type":"buy","amount":1})",                         // no coin
      R"({"order_type":"buy","coin":"","amount":1})",               // what an empty coin field gives
      R"({"order_type":"buy","coin":"B/TC","amount":1})",           // not a currency code
      R"({"order_type":"buy","coin":"BTC"})",                       // no amount
      R"({"order_type":"buy","coin":"BTC","amount":0})",            // nothing
      R"({"order_type":"buy","coin":"BTC","amount":-1})",           // negative
      R"({"order_type":"buy","coin":"BTC","amount":"1"})",          // text
      R"({"order_type":"buy","coin":"BTC","amount":1,"price":0})",  // free
      R"({"order_type":"sell","coin":"BTC","amount":5})",           // more than held
      R"([1])",
      R"({"order_type":"buy",)",
  };
  for (const char* body : bodies) {
    Response r = Auth("POST", "/v1/hopper/1/order", body);
    EXPECT_EQ(r.Status, 400) << body;
    EXPECT_FALSE(Member(r.Body, {"error"}).empty()) << r.Body;
  }
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/order").Body, {"data", "orders"}), "0 items");
  EXPECT_EQ(Member(Auth("GET", "/v1/hopper/1/trade").Body, {"data", "trades"}), "0 items");
  for (const char* body : {"{\"order_id\": abc}", "{\"order_id\": -1}", "{\"order_id\": 1.5}", "{}"})
    EXPECT_EQ(Auth("DELETE", "/v1/hopper/1/order", body).Status, 400) << body;
  EXPECT_EQ(Auth("POST", "/v1/hopper/99/order", R"({"order_type":"buy","coin":"BTC","amount":1})").Status, 404);
}

TEST_F(SandboxTest, ExchangeData) {
  EXPECT_EQ(Member(Call("GET", "/v1/exchange").Body, {"data", "exchanges"}), "2 items");
  EXPECT_EQ(Member(Call("GET", "/v1/exchange/binance/ticker").Body, {"data", "tickers"}), "3 items");
  EXPECT_EQ(Member(Call("GET", "/v1/exchange/binance/ticker/BTC-USDT").Body, {"data", "ticker", "last"}), "43250.5");
  EXPECT_EQ(Call("GET", "/v1/exchange/nowhere/ticker").Status, 404);
  // A pair with a slash gains a path segment: no such market.
  EXPECT_EQ(Call("GET", "/v1/exchange/binance/ticker/BTC/USDT").Status, 401);
  Response book = Auth("GET", "/v1/exchange/binance/BTC-USDT/orderbook/5");
  EXPECT_EQ(Member(book.Body, {"data", "bids"}), "5 items");
  EXPECT_EQ(Member(book.Body, {"data", "asks"}), "5 items");
  for (const char* depth : {"0", "101", "x", "", "99999999999999999999"})
    EXPECT_EQ(Auth("GET", std::string("/v1/exchange/binance/BTC-USDT/orderbook/") + depth).Status, 400) << depth;
}

TEST_F(SandboxTest, WebhookRegistration) {
  struct Case {
    const char* Body;
    int Status;
  } cases[] = {
      {R"({"webhook_url": "https://127.0.0.1:9/w", "message_types": "order_placed,trade_completed"})", 200},
      {R"({"webhook_url": "https://localhost/w", "message_types": ""})", 200},
      {R"({"webhook_url": "https://[::1]:9/w"})", 200},
      {R"({"webhook_url": "https://h.example/w", "message_types": ""})", 400},  // leaves the machine
      {R"({"webhook_url": "https://127.0.0.1.example/w"})", 400},
      {R"({"webhook_url": "http://127.0.0.1/w"})", 400},  // not HTTPS
      {R"({"webhook_url": "https://127.0.0.1/w", "message_types": "order_eaten"})", 400},
      {R"({"webhook_url": 5})", 400},
      {R"({"webhook_url": "https://127.0.0.1/w)", 400},
      {R"({"webhook_url": "HTTPS://LOCALHOST:9/w"})", 200},
      // The host is what follows the user information.
      {R"({"webhook_url": "https://127.0.0.1:443@192.0.2.1/"})", 400},
      {R"({"webhook_url": "https://localhost@192.0.2.1/w"})", 400},
      {R"({"webhook_url": "https://u:p@127.0.0.1/w"})", 400},
      {R"({"webhook_url": "https://localhost.evil.example/w"})", 400},
      {R"({"webhook_url": "https://127.0.0.1:9.example/w"})", 400},
      {R"({"webhook_url": "https://x[::1]/w"})", 400},
      {R"({"webhook_url": "https://127.0.0.1\\@192.0.2.1/w"})", 400},
      {R"({"webhook_url": "https://127.0.0.1:70000/w"})", 400},
      {R"({"webhook_url": "https://127.0.0.1/a b"})", 400},
      {R"({"webhook_url": "https://127.0.0.1/w#@192.0.2.1"})", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(Auth("POST", "/v1/api/webhooks", c.Body).Status, c.Status) << c.Body;
  EXPECT_EQ(Auth("DELETE", "/v1/api/webhooks", R"({"webhook_url": "https://localhost/w"})").Status, 200);
  EXPECT_EQ(Auth("DELETE", "/v1/api/webhooks", R"({"webhook_url": "https://localhost/w"})").Status, 404);
}

// The log keeps heads and the start of each body: large bodies cannot fill
// memory through it.
TEST_F(SandboxTest, RequestLogKeepsHeadsAndBodyExcerpts) {
  const std::string big(1024 * 1024, 'b');
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Call("POST", "/missing", big).Status, 404);
  const std::vector<sandbox::RequestRecord> log = service.Requests();
  ASSERT_EQ(log.size(), 40u);
  for (const sandbox::RequestRecord& r : log) {
    EXPECT_EQ(r.Path, "/missing");
    EXPECT_EQ(r.BodySize, 1024 * 1024);
    EXPECT_EQ(r.Body, big.substr(0, 4096));
    EXPECT_EQ(r.HeaderLines, std::vector<std::string>{"Content-Type: application/json"});
  }
  // A long answer is kept in part too, with its size.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(Auth("POST", "/v1/hopper/1/order", R"({"order_type":"buy","coin":"BTC","amount":1,"price":1})").Status,
              200);
  const Response all = Auth("GET", "/v1/hopper/1/order");
  ASSERT_GT(all.Body.size(), 4096u);
  const sandbox::RequestRecord last = service.Requests().back();
  EXPECT_EQ(last.AnswerSize, static_cast<std::int64_t>(all.Body.size()));
  EXPECT_EQ(last.Answer, all.Body.substr(0, 4096));
  // The count bound still holds.
  EXPECT_EQ(service.Requests().size(), 1000u);
}

TEST_F(SandboxTest, UnknownPathsAndBadBodies) {
  for (const char* path :
       {"/", "/v2/hopper", "/v1/nothing", "/v1/hopper/1/wallet", "/v1/hopper/1/order/1/2", "/oauth2", "/v1api"})
    EXPECT_EQ(Auth("GET", path).Status, 404) << path;
  for (const char* body : {"", "{", "not json", "{\"name\":\"a\"}x", "\xff\xfe"})
    EXPECT_EQ(Auth("POST", "/v1/hopper", body).Status, 400) << body;
  EXPECT_EQ(Auth("POST", "/v1/hopper", std::string(1024 * 1024 + 1, ' ')).Status, 413);
  EXPECT_EQ(Auth("PUT", "/v1/hopper/1", "{}").Status, 405);
  // Every answer is JSON with an error member.
  for (const sandbox::RequestRecord& r : service.Requests())
    if (r.Status >= 400) {
      EXPECT_FALSE(Member(r.Answer, {"error"}).empty()) << r.Path << " " << r.Answer;
    }
}

}  // namespace
