// bin/fetch next to the curl command on the same URLs: the same body bytes,
// the same verdict (fetch exits 1 where curl --fail fails), sane heads with
// -i, and a message on standard error for every failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "tests/http_api_peer/echo_server.h"
#include "tests/http_api_peer/web_peer.h"

#ifndef FETCH_BIN
#error "FETCH_BIN must name the fetch program"
#endif

namespace {

using webpeer::Certificates;
using webpeer::CommandResult;
using webpeer::EchoServer;
using webpeer::Nginx;
using webpeer::RunCommand;

constexpr const char* kConf = R"(
    location = /r1 { return 301 /r2; }
    location = /r2 { return 302 r3; }
    location = /r3 { return 307 /hello.txt; }
    location = /loop { return 302 /loop; }
    location = /to-tls { return 302 https://127.0.0.1:{TLSPORT}/hello.txt; }
    location /chunked/ { sub_filter 'x' 'y'; sub_filter_once off; sub_filter_types *; }
)";

class FetchTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FCerts = new Certificates();
    FNginx = new Nginx(*FCerts, kConf);
    FEcho = new EchoServer();
    std::mt19937 random(42);
    std::string data(300 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    FNginx->Put("bin.dat", data);
    FNginx->Put("hello.txt", "hello\n");
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line x " + std::to_string(i) + "\n";
    FNginx->Put("chunked/data.txt", text);
  }
  static void TearDownTestSuite() {
    delete FEcho;
    delete FNginx;
    delete FCerts;
  }
  static std::string CA() { return FCerts->Path("ca.pem"); }
  static const Nginx& Web() { return *FNginx; }
  static const EchoServer& Echo() { return *FEcho; }

  static CommandResult Fetch(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), FETCH_BIN);
    return RunCommand(AArgs);
  }
  static CommandResult Curl(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), {"curl", "-sS", "--fail"});
    return RunCommand(AArgs);
  }

  static Certificates* FCerts;
  static Nginx* FNginx;
  static EchoServer* FEcho;
};
Certificates* FetchTest::FCerts = nullptr;
Nginx* FetchTest::FNginx = nullptr;
EchoServer* FetchTest::FEcho = nullptr;

std::string Join(const std::vector<std::string>& AArgs) {
  std::string out;
  for (const std::string& a : AArgs) out += a + " ";
  return out;
}

TEST_F(FetchTest, SameBodiesAndVerdictsAsCurl) {
  const std::string ua = "User-Agent: compare";
  const std::vector<std::vector<std::string>> cases = {
      {Web().URL("/bin.dat")},
      {"--cacert", CA(), Web().TLSURL("/bin.dat")},
      {"--insecure", Web().TLSURL("/bin.dat")},
      {Web().URL("/chunked/data.txt")},
      {"--cacert", CA(), Web().TLSURL("/chunked/data.txt")},
      {"-L", Web().URL("/r1")},
      {"-L", "--cacert", CA(), Web().TLSURL("/r1")},
      {"-L", "--cacert", CA(), Web().URL("/to-tls")},
      {Web().URL("/r1")},  // not followed: the redirect's own page
      {Web().URL("/missing.txt")},
      {"--cacert", CA(), Web().TLSURL("/missing.txt")},
      {Web().TLSURL("/hello.txt")},  // the system's roots do not know the test root
      {"-L", Web().URL("/loop")},
      {"http://127.0.0.1:" + std::to_string(webpeer::FreePort()) + "/"},  // nothing listens
      {"-H", ua, "-d", "a=1&b=2", Echo().Origin() + "/form"},
      {"-H", ua, "-H", "Content-Type: application/json", "-X", "PUT", "-d", "{\"x\":1}", Echo().Origin() + "/put"},
      {"-H", ua, "-X", "DELETE", Echo().Origin() + "/thing/1"},
      {"-H", ua, "-H", "Authorization: Bearer abc", "-H", "access-token: t", Echo().Origin() + "/h"},
      {"-H", ua, Echo().Origin() + "/status/503"},
  };
  for (const auto& args : cases) {
    const CommandResult curl = Curl(args);
    const CommandResult fetch = Fetch(args);
    SCOPED_TRACE(Join(args) + "\ncurl: " + curl.Err + "\nfetch: " + fetch.Err);
    ASSERT_NE(curl.Exit, -1);
    ASSERT_NE(fetch.Exit, -1) << "fetch did not end";
    if (curl.Exit == 0) {
      EXPECT_EQ(fetch.Exit, 0);
      EXPECT_TRUE(fetch.Out == curl.Out) << "bodies differ: " << fetch.Out.size() << " bytes from fetch, "
                                         << curl.Out.size() << " from curl";
      EXPECT_EQ(fetch.Err, "");
    } else {
      EXPECT_EQ(fetch.Exit, 1);
      EXPECT_EQ(fetch.Out, "");
      EXPECT_EQ(fetch.Err.rfind("fetch: ", 0), 0u);
      EXPECT_EQ(fetch.Err.back(), '\n');
    }
  }
}

// fetch leaves the TLS version open: TLS 1.3 where the server has it, 1.2
// where that is all it speaks.
TEST_F(FetchTest, SpeaksTheHighestTLSVersionTheServerHas) {
  for (const auto& [args, spoken] : {std::pair<std::vector<std::string>, std::string>{{"-tls1_3"}, "TLSv1.3"},
                                     {{"-tls1_2"}, "TLSv1.2"},
                                     {{}, "TLSv1.3"}}) {
    webpeer::TLSStatusServer server(*FCerts, args);
    const CommandResult r = Fetch({"--cacert", CA(), server.URL()});
    SCOPED_TRACE(spoken + ": " + r.Err);
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(webpeer::TLSStatusServer::VersionOf(r.Out), spoken);
  }
}

TEST_F(FetchTest, ThroughAProxyAsCurlGoes) {
  webpeer::Tinyproxy open;
  webpeer::Tinyproxy guarded("user", "secret");
  EchoServer tlsEcho(FCerts);
  const std::string ua = "User-Agent: compare";
  const std::string withCredentials = "http://user:secret@127.0.0.1:" + std::to_string(guarded.Port());
  const std::vector<std::vector<std::string>> cases = {
      {"--proxy", open.URL(), Web().URL("/bin.dat")},                            // absolute-form request
      {"--proxy", open.URL(), "--cacert", CA(), Web().TLSURL("/bin.dat")},       // CONNECT tunnel
      {"--proxy", open.URL(), "-L", "--cacert", CA(), Web().URL("/to-tls")},     // plain, then a tunnel
      {"--proxy", guarded.URL(), Web().URL("/hello.txt")},                       // 407: no credentials
      {"--proxy", guarded.URL(), "--cacert", CA(), Web().TLSURL("/hello.txt")},  // 407 to the CONNECT
      {"--proxy", withCredentials, Web().URL("/hello.txt")},
      {"--proxy", withCredentials, "--cacert", CA(), Web().TLSURL("/hello.txt")},
      // The origin sees the same request from both: the proxy's credentials
      // stay with the proxy.
      {"--proxy", withCredentials, "-H", ua, "--cacert", CA(), tlsEcho.Origin() + "/through"},
  };
  for (const auto& args : cases) {
    const CommandResult curl = Curl(args);
    const CommandResult fetch = Fetch(args);
    SCOPED_TRACE(Join(args) + "\ncurl: " + curl.Err + "\nfetch: " + fetch.Err);
    ASSERT_NE(fetch.Exit, -1) << "fetch did not end";
    EXPECT_EQ(fetch.Exit == 0, curl.Exit == 0);
    EXPECT_TRUE(fetch.Out == curl.Out) << fetch.Out.substr(0, 200) << "\n" << curl.Out.substr(0, 200);
  }
  const CommandResult through = Fetch({"--proxy", withCredentials, "--cacert", CA(), tlsEcho.Origin() + "/p"});
  EXPECT_NE(through.Out.find("\"proxy_authorization\": []"), std::string::npos) << through.Out;
}

TEST_F(FetchTest, ErrorStatusSaysStatusLineAndBody) {
  const CommandResult r = Fetch({Echo().Origin() + "/status/404"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err, "fetch: HTTP/1.1 404 Not Found. {\"error\": 404, \"message\": \"as asked\"}\n");
}

// Bodies pass through to the output: memory stays what a small body costs
// whatever the size, and an error body reaches the message as an excerpt.
TEST_F(FetchTest, LargeBodiesPassThroughWithFlatMemory) {
  const std::string origin = Echo().Origin();
  const CommandResult base = RunCommand({FETCH_BIN, origin + "/stream/200/1"}, 60000, true);
  ASSERT_EQ(base.Exit, 0) << base.Err;
  constexpr long kSlackKiB = 32 * 1024;  // a quarter of the body
  for (const char* code : {"200", "500"}) {
    SCOPED_TRACE(code);
    const CommandResult big = RunCommand({FETCH_BIN, origin + "/stream/" + code + "/128"}, 60000, true);
    EXPECT_LT(big.MaxRSSKiB - base.MaxRSSKiB, kSlackKiB) << big.MaxRSSKiB << " KiB against " << base.MaxRSSKiB;
    if (std::string(code) == "200") {
      EXPECT_EQ(big.Exit, 0) << big.Err;
      continue;
    }
    EXPECT_EQ(big.Exit, 1);
    EXPECT_EQ(big.Err.rfind("fetch: HTTP/1.1 500 Internal Server Error. xxxx", 0), 0u) << big.Err.substr(0, 80);
    EXPECT_LT(big.Err.size(), 1100u);
    EXPECT_NE(big.Err.find("xxx [...]\n"), std::string::npos) << big.Err.substr(big.Err.size() - 20);
  }
  // What passes through is the body, byte for byte.
  const CommandResult kept = Fetch({"-i", origin + "/stream/200/4"});
  EXPECT_EQ(kept.Exit, 0) << kept.Err;
  const std::size_t bodyAt = kept.Out.find("\r\n\r\n");
  ASSERT_EQ(kept.Out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_TRUE(kept.Out.substr(bodyAt + 4) == std::string(4 << 20, 'x'));
}

// A listener that never accepts. With AFull its queue is filled first, so
// that a further connect goes unanswered; without, connects succeed and
// nothing is ever said.
class DeafListener {
public:
  explicit DeafListener(bool AFull) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, AFull ? 0 : 8) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    FPort = ntohs(a.sin_port);
    for (int i = 0; AFull && i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      FFillers.push_back(c);
    }
  }
  ~DeafListener() {
    for (int c : FFillers) ::close(c);
    ::close(FFd);
  }
  std::string Origin(const char* AScheme) const {
    return std::string(AScheme) + "://127.0.0.1:" + std::to_string(FPort);
  }

private:
  int FFd = -1;
  std::uint16_t FPort = 0;
  std::vector<int> FFillers;
};

// The limits hold against a server that says nothing, one that drips a byte
// at a time (each read well within any read time-out), a TLS handshake that
// is never answered and a connect that is never accepted.
TEST_F(FetchTest, TimeLimitsEndSilentDrippingAndDeafServers) {
  const DeafListener quiet(false), full(true);
  struct Case {
    std::vector<std::string> Args;
    const char* Part;
  } cases[] = {
      {{"--max-time", "1", Echo().Origin() + "/silent"}, "took longer than --max-time 1 seconds"},
      {{"--max-time", "1", Echo().Origin() + "/drip"}, "took longer than --max-time 1 seconds"},
      {{"--max-time=1.5", "-i", Echo().Origin() + "/drip"}, "took longer than --max-time 1.5 seconds"},
      {{"--max-time", "1", "--insecure", quiet.Origin("https") + "/"}, "took longer than --max-time 1 seconds"},
      {{"--connect-timeout", "1", full.Origin("http") + "/"}, "Connect timed out"},
      {{"--connect-timeout", "1", "--max-time", "30", full.Origin("http") + "/"}, "Connect timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.Args));
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = Fetch(c.Args);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Err.find(c.Part), std::string::npos) << r.Err;
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 6.0);
  }
}

TEST_F(FetchTest, IncludeShowsEachHeadBeforeTheBody) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> StatusLines;
  } cases[] = {
      {{"-i", Web().URL("/hello.txt")}, {"HTTP/1.1 200 OK"}},
      {{"-i", "-L", Web().URL("/r1")},
       {"HTTP/1.1 301 Moved Permanently", "HTTP/1.1 302 Moved Temporarily", "HTTP/1.1 307 Temporary Redirect",
        "HTTP/1.1 200 OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.Args));
    const CommandResult fetch = Fetch(c.Args);
    const CommandResult curl = Curl(c.Args);
    ASSERT_EQ(fetch.Exit, 0) << fetch.Err;
    ASSERT_EQ(curl.Exit, 0) << curl.Err;
    // Head after head, each a status line, header lines and an empty line,
    // all ended by CR LF; then the body, as curl prints them.
    for (const CommandResult* r : {&fetch, &curl}) {
      std::size_t at = 0;
      for (const std::string& status : c.StatusLines) {
        ASSERT_EQ(r->Out.compare(at, status.size() + 2, status + "\r\n"), 0) << r->Out.substr(at, 60);
        const std::size_t end = r->Out.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string head = r->Out.substr(at, end - at);
        EXPECT_NE(head.find("\r\nServer: nginx"), std::string::npos) << head;
        EXPECT_EQ(head.find('\n'), head.find("\r\n") + 1);  // no bare LF
        at = end + 4;
      }
      EXPECT_EQ(r->Out.substr(at), "hello\n");
    }
  }
}

TEST_F(FetchTest, UsageErrorsAndHelp) {
  const CommandResult none = Fetch({});
  EXPECT_EQ(none.Exit, 1);
  EXPECT_EQ(none.Out, "");
  EXPECT_NE(none.Err.find("fetch: no URL given\nusage: fetch"), std::string::npos) << none.Err;
  const CommandResult both = Fetch({"--insecure", "--cacert", CA(), Web().TLSURL("/hello.txt")});
  EXPECT_EQ(both.Exit, 1);
  EXPECT_NE(both.Err.find("exclude each other"), std::string::npos);
  const CommandResult help = Fetch({"--help"});
  EXPECT_EQ(help.Exit, 0);
  EXPECT_EQ(help.Out.rfind("usage: fetch", 0), 0u);
  // A line break typed into a header never reaches the wire as a header.
  const CommandResult injected = Fetch({"-H", "A: 1\r\nX-Injected: 1", Echo().Origin() + "/"});
  EXPECT_EQ(injected.Exit, 1);
}

TEST_F(FetchTest, MissingCertificateFileIsAClearError) {
  const CommandResult r = Fetch({"--cacert", CA() + ".missing", Web().TLSURL("/hello.txt")});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("root certificate"), std::string::npos) << r.Err;
}

// The system's roots are stood in for by SSL_CERT_FILE, which the TLS
// library reads for its default CA file: they are trusted without --cacert,
// and --cacert replaces them (as with curl), so a server whose issuer is only
// among them is refused.
TEST_F(FetchTest, CACertReplacesTheSystemRoots) {
  const std::string url = Web().TLSURL("/hello.txt");
  const std::string systemRoots = "SSL_CERT_FILE=" + CA();
  const CommandResult system = RunCommand({"env", systemRoots, FETCH_BIN, url});
  EXPECT_EQ(system.Exit, 0) << system.Err;
  EXPECT_EQ(system.Out, "hello\n");
  // client.pem is a certificate, but not the server's issuer.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", systemRoots, FETCH_BIN, "--cacert", FCerts->Path("client.pem"), url},
        std::vector<std::string>{"env", systemRoots, "curl", "-sS", "--fail", "--cacert", FCerts->Path("client.pem"),
                                 url}}) {
    const CommandResult r = RunCommand(args);
    EXPECT_NE(r.Exit, 0) << Join(args);
    EXPECT_EQ(r.Out, "") << Join(args);
  }
}

}  // namespace
