#include "tools/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <set>

#include "http_api/vynHTTP_Client.h"
#include "platform/SysUtils.h"
#include "tools/sandbox/sandbox_json.h"
#include "tools/timed_http.h"
#include "transport/vynIdCustomHTTPServer.h"
#include "transport/vynIdHTTP.h"
#include "transport/vynIdHash.h"
#include "transport/vynIdSSLOpenSSL.h"
#include "transport/vynIdServerIOHandler.h"
#include "transport/vynIdURI.h"

namespace sandbox {

namespace {

// Bounds that keep one client from growing the state without end.
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::size_t kMaxRequestsKept = 1000;
// The request log keeps heads and the start of each body, within a total:
// it is for people and tests looking at recent traffic, not a store.
constexpr std::size_t kLoggedBodyBytes = 4096;
constexpr std::size_t kLoggedHeadBytes = 16 * 1024;
constexpr std::size_t kMaxRequestLogBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxDeliveriesKept = 10000;
constexpr std::size_t kMaxQueuedCalls = 100000;
constexpr std::size_t kMaxTokens = 10000;
constexpr std::size_t kMaxCodes = 1000;
constexpr std::size_t kMaxHoppers = 1000;
constexpr std::size_t kMaxOrdersPerHopper = 10000;
constexpr std::size_t kMaxWebhooks = 100;
constexpr std::size_t kMaxTextMember = 200;
constexpr std::size_t kMaxURL = 2048;
constexpr std::int32_t kIdleTimeoutMs = 10000;
// A receiver's answer is read up to what judging it needs (the validation
// code, an excerpt for the record); past that the call ends.
constexpr std::size_t kMaxWebhookAnswer = 64 * 1024;
constexpr std::size_t kKeptAnswer = 4096;

constexpr const char* kDefaultMessageTypes[] = {"config_error",   "on_first_start",  "on_panic_end",
                                                "on_panic_start", "order_cancelled", "trade_completed",
                                                "trade_error",    "order_placed",    "order_trigger"};

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
long long UnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Response Error(std::int32_t aStatus, const std::string& aCode, const std::string& aMessage) {
  Response r;
  r.Status = aStatus;
  r.Body = json::Object().Str("error", aCode).Str("message", aMessage).Text();
  return r;
}
Response Data(const std::string& aDataJSON) {
  Response r;
  r.Body = json::Object().Raw("data", aDataJSON).Text();
  return r;
}

std::vector<std::string> Split(const std::string& aText, char aSep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = aText.find(aSep, from);
    out.push_back(aText.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string FormDecode(const std::string& aText) {
  std::string out;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '+') {
      out += ' ';
    } else if (aText[i] == '%' && i + 2 < aText.size() + 0 && HexDigit(aText[i + 1]) >= 0 &&
               HexDigit(aText[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(aText[i + 1]) * 16 + HexDigit(aText[i + 2]));
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}
// name -> value of a form or query text (the first of repeated names).
std::map<std::string, std::string> FormFields(const std::string& aText) {
  std::map<std::string, std::string> out;
  if (aText.empty()) return out;
  for (const std::string& pair : Split(aText, '&')) {
    const std::size_t eq = pair.find('=');
    out.emplace(FormDecode(pair.substr(0, eq)), eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1)));
  }
  return out;
}
std::string FormEncode(const std::string& aText) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : aText) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A positive decimal integer of at most 18 digits.
bool ParseId(const std::string& aText, long long& aOut) {
  if (aText.empty() || aText.size() > 18) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  aOut = std::stoll(aText);
  return true;
}

// A flag member: 0/1 as number, or a boolean.
bool ReadFlag(const json::Value& v, int& aOut) {
  if (v.Type == json::Kind::Bool) {
    aOut = v.Bool ? 1 : 0;
    return true;
  }
  if (v.IsNumber() && (v.Number == 0 || v.Number == 1)) {
    aOut = static_cast<int>(v.Number);
    return true;
  }
  return false;
}

// A URL whose host, read as the HTTP client reads it, is this machine:
// 127.0.0.1, [::1] or localhost, any port. The sandbox never sends a webhook
// call or a browser with a code anywhere else. Refused outright: user
// information (it hides the host: "https://127.0.0.1:443@192.0.2.1/"),
// blanks and control characters (a Location line must stay one line), a
// fragment, and an authority the parser had to guess at.
bool LoopbackURL(const std::string& aURL, std::initializer_list<const char*> aSchemes) {
  if (aURL.size() > kMaxURL) return false;
  for (const char c : aURL) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F || c == '\\' || c == '#') return false;
  }
  const std::size_t start = aURL.find("://");
  if (start == std::string::npos) return false;
  const std::size_t end = aURL.find_first_of("/?", start + 3);
  const std::string authority = aURL.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  const TIdURI u(aURL);
  if (std::none_of(aSchemes.begin(), aSchemes.end(), [&](const char* s) { return SameText(u.Protocol, s); }))
    return false;
  const bool v6 = u.IPVersion == TIdIPVersion::Id_IPv6;
  // What was parsed must give back the authority as written: nothing before
  // the host, nothing after the port.
  if (authority != (v6 ? "[" + u.Host + "]" : u.Host) + (u.Port.empty() ? "" : ":" + u.Port)) return false;
  if (!u.Port.empty()) {
    std::int32_t port = 0;
    if (u.Port.size() > 5 || !std::all_of(u.Port.begin(), u.Port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !TryStrToInt(u.Port, port) || port < 1 || port > 65535)
      return false;
  }
  return v6 ? u.Host == "::1" : (u.Host == "127.0.0.1" || SameText(u.Host, "localhost"));
}

struct Ticker {
  const char* Pair;
  double Last;
  double Volume;
};
struct Exchange {
  const char* Id;
  const char* Name;
  std::vector<Ticker> Tickers;
};
const std::vector<Exchange>& Exchanges() {
  static const std::vector<Exchange> all = {
      {"binance",
       "Binance",
       {{"BTC-USDT", 43250.5, 1520.25}, {"ETH-USDT", 2310.25, 18250.5}, {"LTC-USDT", 72.4, 50210.0}}},
      {"kraken", "Kraken", {{"BTC-EUR", 39880.0, 410.75}, {"ETH-EUR", 2125.5, 5120.0}}},
  };
  return all;
}
const Exchange* FindExchange(const std::string& aId) {
  for (const Exchange& e : Exchanges())
    if (aId == e.Id) return &e;
  return nullptr;
}
const Ticker* FindTicker(const Exchange& e, const std::string& aPair) {
  for (const Ticker& t : e.Tickers)
    if (aPair == t.Pair) return &t;
  return nullptr;
}
// Prices as an exchange shows them: two decimals.
double Cents(double aValue) { return std::round(aValue * 100) / 100; }

std::string TickerJSON(const Ticker& t) {
  return json::Object()
      .Str("pair", t.Pair)
      .Num("last", t.Last)
      .Num("bid", Cents(t.Last * 0.999))
      .Num("ask", Cents(t.Last * 1.001))
      .Num("volume", t.Volume)
      .Text();
}

// What a log record holds, near enough to keep the log within its total.
std::size_t RecordBytes(const RequestRecord& r) {
  std::size_t n = sizeof r + r.Method.size() + r.Path.size() + r.Body.size() + r.Answer.size();
  for (const std::string& line : r.HeaderLines) n += sizeof line + line.size();
  return n;
}

std::string StreamText(TStream& aStream) {
  aStream.SetPosition(0);
  std::string out(static_cast<std::size_t>(aStream.Size()), '\0');
  if (!out.empty()) aStream.Read(out.data(), static_cast<std::int64_t>(out.size()));
  return out;
}

// Takes a webhook receiver's answer up to kMaxWebhookAnswer bytes and within
// the call's deadline; past either the read ends with an exception.
class AnswerSink : public TStream {
public:
  struct TooLong {};
  explicit AnswerSink(const timed::Deadline& aDeadline) : FDeadline(aDeadline) {}
  const std::string& Text() const { return FText; }
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* aBuffer, std::int64_t aCount) override {
    if (FDeadline.Passed()) throw Exception("the call's time is up");
    const auto count = static_cast<std::size_t>(aCount);
    if (FText.size() + count > kMaxWebhookAnswer) {
      FText.append(static_cast<const char*>(aBuffer), kMaxWebhookAnswer - FText.size());
      throw TooLong{};
    }
    FText.append(static_cast<const char*>(aBuffer), count);
    return aCount;
  }
  std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) override {
    const std::int64_t size = static_cast<std::int64_t>(FText.size());
    SetSize(aOrigin == TSeekOrigin::soBeginning ? aOffset : size + aOffset);
    return static_cast<std::int64_t>(FText.size());
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(FText.size()); }
  // Only cutting back (the client does when it restarts): the position is
  // always the end.
  void SetSize(std::int64_t aSize) override {
    if (aSize >= 0 && static_cast<std::size_t>(aSize) < FText.size()) FText.resize(static_cast<std::size_t>(aSize));
  }

private:
  const timed::Deadline& FDeadline;
  std::string FText;
};

// The bytes of a form body, from the server's release of it to the handler
// on the same connection thread.
thread_local std::string tFormBody;

// A port nobody listens on right now at aHost.
std::uint16_t FreePort(const std::string& aHost) {
  const bool v6 = aHost.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception("Cannot find a free port: no socket");
  sockaddr_storage a{};
  socklen_t len = 0;
  bool ok = false;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    ok = ::inet_pton(AF_INET6, aHost.c_str(), &a6->sin6_addr) == 1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, aHost.c_str(), &a4->sin_addr) == 1;
    len = sizeof(sockaddr_in);
  }
  ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw Exception("Cannot find a free port on " + aHost);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------
// State records

struct Service::Order {
  long long Id = 0;
  std::string Type;  // buy, sell
  std::string Coin;
  double Amount = 0;
  double Price = 0;  // the limit, or the fill price of a market order
  bool Market = false;
  std::string Status;  // open, filled, cancelled
  long long Created = 0;
  std::string JSON() const {
    return json::Object()
        .Int("id", Id)
        .Str("order_type", Type)
        .Str("coin", Coin)
        .Num("amount", Amount)
        .Num("price", Price)
        .Int("market_order", Market ? 1 : 0)
        .Str("status", Status)
        .Int("created", Created)
        .Text();
  }
};

struct Service::Trade {
  long long Id = 0;
  long long OrderId = 0;
  std::string Type;
  std::string Coin;
  std::string Pair;
  double Amount = 0;
  double Rate = 0;
  long long Time = 0;
  std::string JSON() const {
    return json::Object()
        .Int("id", Id)
        .Int("order_id", OrderId)
        .Str("trade_type", Type)
        .Str("coin", Coin)
        .Str("pair", Pair)
        .Num("amount", Amount)
        .Num("rate", Rate)
        .Num("total", Amount * Rate)
        .Int("time", Time)
        .Text();
  }
};

struct Service::Hopper {
  long long Id = 0;
  std::string Name;
  int Enabled = 0;
  std::string Exchange = "binance";
  std::string BaseCurrency = "USDT";
  int BuyingEnabled = 1;
  int SellingEnabled = 1;
  int PaperTrading = 0;
  std::string APIKey;  // kept, never shown
  std::map<long long, Order> Orders;
  std::vector<Trade> Trades;
  std::map<std::string, std::pair<double, double>> Positions;  // coin -> amount, cost

  std::string JSON() const {
    return json::Object()
        .Int("id", Id)
        .Str("name", Name)
        .Int("enabled", Enabled)
        .Str("exchange", Exchange)
        .Str("base_currency", BaseCurrency)
        .Int("buying_enabled", BuyingEnabled)
        .Int("selling_enabled", SellingEnabled)
        .Int("paper_trading", PaperTrading)
        .Boolean("api_key_set", !APIKey.empty())
        .Text();
  }
};

struct Service::Webhook {
  std::string URL;
  std::set<std::string> Types;
  std::string Status = "pending";  // pending, validated, failed
};

struct Service::Outgoing {
  std::string URL;
  std::string Type;
  std::string Body;
  std::string Signature;
};

// The TLS engine's server handler; every connection speaks TLS from its
// first byte.
struct Service::TLSHandler {
  TIdServerIOHandlerSSLOpenSSL Engine;
};

std::string Request::Header(const std::string& aName) const {
  for (const auto& [name, value] : Headers)
    if (SameText(name, aName)) return value;
  return {};
}

std::string Signature(const std::string& aKey, const std::string& aBody) {
  // The digest comes from the crypto library, loaded on first use.
  if (!EnsureOpenSSLLoaded()) throw Exception("Cannot load OpenSSL: " + detail::OpenSSLLoadFailureReason());
  TIdHMACSHA256 mac;
  mac.Key.assign(aKey.begin(), aKey.end());
  const TIdBytes digest = mac.HashValue(TIdBytes(aBody.begin(), aBody.end()));
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Life

Service::Service(Options aOptions) : FOptions(std::move(aOptions)) {
  auto add = [this](const std::string& aName, int aEnabled, const std::string& aExchange, const std::string& aBase,
                    int aPaper) {
    auto h = std::make_unique<Hopper>();
    h->Id = FNextHopperId++;
    h->Name = aName;
    h->Enabled = aEnabled;
    h->Exchange = aExchange;
    h->BaseCurrency = aBase;
    h->PaperTrading = aPaper;
    const std::string id = std::to_string(h->Id);
    FHopperOrder.push_back(id);
    return FHoppers.emplace(id, std::move(h)).first->second.get();
  };
  Hopper* first = add("Sandbox BTC hopper", 1, "binance", "USDT", 0);
  first->Positions["BTC"] = {0.5, 0.5 * 41000.0};
  first->Positions["ETH"] = {2.0, 2.0 * 2200.0};
  add("Sandbox paper hopper", 0, "kraken", "EUR", 1);
}

Service::~Service() { Stop(); }

std::string Service::Origin() const {
  const std::string host = FOptions.Host.find(':') != std::string::npos ? "[" + FOptions.Host + "]" : FOptions.Host;
  return "https://" + host + ":" + std::to_string(FPort);
}

void Service::Start() {
  if (FServer) return;
  if (FOptions.ClientSecret.empty()) FOptions.ClientSecret = RandomHex(16);
  std::string dir = FOptions.CertDir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sandbox-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw Exception("Cannot make a temporary folder for the sandbox certificate");
    FTempDir = dir = tmpl;  // mkdtemp makes it owner-only (0700)
  } else if (!std::filesystem::exists(dir)) {
    // A folder made here holds a private key: owner-only.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Exception("Cannot make the folder " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  FCert = MakeSelfSignedCertificate(dir);

  auto server = std::make_unique<TIdHTTPServer>();
  server->Name = "sandbox";
  server->KeepAlive = true;
  server->UseNagle = false;
  server->MaxConnections = 200;
  // A client keeps a connection between calls, but one left idle holds one
  // of the 200 places: it is ended well before the server's default minute.
  server->IdleTimeout = kIdleTimeoutMs;
  server->MaximumRequestBodySize = static_cast<std::int64_t>(kMaxBody);
  auto handle = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
    Request req;
    const std::vector<std::string> words = Split(q->RawHTTPCommand, ' ');
    req.Method = q->Command;
    const std::string target = words.size() >= 2 ? words[1] : q->URI;
    const std::size_t mark = target.find('?');
    req.Path = target.substr(0, mark);
    if (mark != std::string::npos) req.Query = target.substr(mark + 1);
    for (int i = 0; i < q->RawHeaders().Count(); ++i) {
      const std::string& line = q->RawHeaders()[i];
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t from = colon + 1;
      while (from < line.size() && line[from] == ' ') ++from;
      req.Headers.emplace_back(line.substr(0, colon), line.substr(from));
    }
    if (TStream* body = q->PostStream()) {
      req.Body = StreamText(*body);
    } else {
      // A form body was taken apart before the handler runs; its bytes were
      // kept as they came.
      req.Body = std::move(tFormBody);
    }
    tFormBody.clear();
    Response answer = Handle(req);
    // The server settled keep-alive from the request (Connection: close,
    // HTTP/1.0 without keep-alive); setting a 404 would end the connection,
    // which the sandbox keeps open like after every other answer.
    const bool close = r->CloseConnection();
    r->SetResponseNo(answer.Status);
    r->SetCloseConnection(close);
    r->SetContentType(answer.ContentType);
    if (!answer.Location.empty()) r->Location = answer.Location;
    r->ContentText = answer.Body;
  };
  server->OnDoneWithPostStream = [](TIdContext*, TIdHTTPRequestInfo* q, bool&) {
    if (q->PostStream()) tFormBody = StreamText(*q->PostStream());
  };
  server->OnCommandGet = handle;
  server->OnCommandOther = handle;
  // The sandbox reads Authorization itself (Basic on the token endpoint)
  // and checks access-token on the API; a Bearer line or any other scheme
  // must not turn into the server's own plain-text refusal.
  server->OnParseAuthentication = [](TIdContext*, const std::string&, const std::string&, std::string&, std::string&,
                                     bool& VHandled) { VHandled = true; };
  TIdSocketHandle& binding = server->Bindings().Add();
  binding.SetIP(FOptions.Host);
  binding.SetPort(FOptions.Port);
  if (FOptions.Host.find(':') != std::string::npos) binding.SetIPVersion(TIdIPVersion::Id_IPv6);

  FTLS = std::make_unique<TLSHandler>();
  TIdSSLOptions& ssl = FTLS->Engine.SSLOptions();
  ssl.Mode = TIdSSLMode::sslmServer;
  ssl.SetMethod(TIdSSLVersion::sslvTLSv1_2);
  ssl.CertFile = FCert.CertFile;
  ssl.KeyFile = FCert.KeyFile;
  server->SetIOHandler(&FTLS->Engine);
  server->OnQuerySSLPort = [](std::uint16_t, bool& VUseSSL) { VUseSSL = true; };
  try {
    // The server takes port 0 as "its default port", so a free one is
    // picked here; another process may take it in between, hence the tries.
    for (int attempt = 1;; ++attempt) {
      if (FOptions.Port == 0) binding.SetPort(FreePort(FOptions.Host));
      try {
        server->SetActive(true);
        break;
      } catch (const std::exception&) {
        if (FOptions.Port != 0 || attempt == 5) throw;
      }
    }
  } catch (...) {
    server->SetIOHandler(nullptr);
    FTLS.reset();
    if (!FTempDir.empty()) std::filesystem::remove_all(FTempDir);
    FTempDir.clear();
    throw;
  }
  FPort = binding.Port();
  FServer = std::move(server);
  std::lock_guard<std::mutex> guard(FQueueLock);
  FStopping = false;
}

void Service::Stop() {
  if (!FServer) return;
  FServer->SetActive(false);
  FServer->SetIOHandler(nullptr);
  FServer.reset();
  FTLS.reset();
  // Each lane's thread ends after the call it is making (bounded by the
  // call's deadline); what waits is dropped.
  std::vector<std::thread> lanes;
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    FStopping = true;
    for (auto& [url, lane] : FLanes)
      if (lane.Thread.joinable()) lanes.push_back(std::move(lane.Thread));
  }
  FQueueChanged.notify_all();
  for (std::thread& t : lanes) t.join();
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    FLanes.clear();
    FQueued = 0;
  }
  if (!FTempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FTempDir, ec);
    FTempDir.clear();
  }
}

void Service::SetExpiresIn(std::int32_t aSeconds) {
  std::lock_guard<std::mutex> guard(FLock);
  FOptions.ExpiresIn = aSeconds;
}

std::vector<RequestRecord> Service::Requests() const {
  std::lock_guard<std::mutex> guard(FLock);
  return {FRequests.begin(), FRequests.end()};
}
void Service::ClearRequests() {
  std::lock_guard<std::mutex> guard(FLock);
  FRequests.clear();
  FRequestBytes = 0;
}
int Service::TokensIssued() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FTokensIssued;
}
std::vector<WebhookDelivery> Service::Deliveries() const {
  std::lock_guard<std::mutex> guard(FQueueLock);
  return {FDeliveries.begin(), FDeliveries.end()};
}
bool Service::WaitWebhooksIdle(int aMs) const {
  std::unique_lock<std::mutex> lock(FQueueLock);
  return FQueueChanged.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return FQueued == 0 && FRunning == 0; });
}

void Service::Record(const Request& q, const Response& aAnswer) {
  RequestRecord r;
  r.Method = q.Method;
  r.Path = q.Query.empty() ? q.Path : q.Path + "?" + q.Query;
  std::size_t headBytes = 0;
  for (const auto& [name, value] : q.Headers) {
    std::string line = name + ": " + value;
    headBytes += line.size();
    if (headBytes > kLoggedHeadBytes) break;
    r.HeaderLines.push_back(std::move(line));
  }
  r.BodySize = static_cast<std::int64_t>(q.Body.size());
  r.Body = q.Body.substr(0, kLoggedBodyBytes);
  r.Status = aAnswer.Status;
  r.AnswerSize = static_cast<std::int64_t>(aAnswer.Body.size());
  r.Answer = aAnswer.Body.substr(0, kLoggedBodyBytes);
  const std::size_t bytes = RecordBytes(r);
  std::lock_guard<std::mutex> guard(FLock);
  FRequests.push_back(std::move(r));
  FRequestBytes += bytes;
  while (FRequests.size() > kMaxRequestsKept || FRequestBytes > kMaxRequestLogBytes) {
    FRequestBytes -= RecordBytes(FRequests.front());
    FRequests.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Routing

Response Service::Handle(const Request& q) {
  Response r;
  if (q.Body.size() > kMaxBody) {
    r = Error(413, "too_large", "The body is larger than 1 MiB");
  } else if (q.Path == "/oauth2/token") {
    r = q.Method == "POST" ? Token(q) : Error(405, "method_not_allowed", "Use POST");
  } else if (q.Path == "/oauth2/authorize") {
    r = q.Method == "GET" ? Authorize(q) : Error(405, "method_not_allowed", "Use GET");
  } else if (q.Path == "/v1" || q.Path.rfind("/v1/", 0) == 0) {
    std::vector<std::string> seg = Split(q.Path.size() > 4 ? q.Path.substr(4) : std::string(), '/');
    r = API(q, seg);
  } else {
    r = Error(404, "not_found", "No such path");
  }
  Record(q, r);
  return r;
}

Response Service::Token(const Request& q) {
  const auto form = FormFields(q.Body);
  auto field = [&](const char* aName) {
    auto it = form.find(aName);
    return it == form.end() ? std::string() : it->second;
  };
  std::string id = field("client_id"), secret = field("client_secret");
  // Credentials may also come as HTTP Basic authentication.
  const std::string auth = q.Header("Authorization");
  if (id.empty() && auth.rfind("Basic ", 0) == 0) {
    TIdBytes raw;
    // The library's MIME decoder is not needed for this one field.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    unsigned bits = 0;
    int count = 0;
    for (char c : auth.substr(6)) {
      const std::size_t v = kAlphabet.find(c);
      if (v == std::string::npos) continue;
      bits = (bits << 6) | static_cast<unsigned>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        plain += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    const std::size_t colon = plain.find(':');
    id = FormDecode(plain.substr(0, colon));
    if (colon != std::string::npos) secret = FormDecode(plain.substr(colon + 1));
  }
  auto oauthError = [](const std::string& aCode, const std::string& aDescription) {
    Response r;
    r.Status = 400;
    r.Body = json::Object().Str("error", aCode).Str("error_description", aDescription).Str("error_uri", "").Text();
    return r;
  };
  const std::string grant = field("grant_type");
  if (grant != "client_credentials" && grant != "authorization_code")
    return oauthError("unsupported_grant_type", "The grant type '" + grant + "' is not supported");
  std::lock_guard<std::mutex> guard(FLock);
  if (id != FOptions.ClientId || secret != FOptions.ClientSecret)
    return oauthError("invalid_client", "The client id or secret is wrong");
  if (grant == "authorization_code") {
    auto it = FCodes.find(field("code"));
    if (it == FCodes.end()) return oauthError("invalid_grant", "The code is unknown or used");
    FCodes.erase(it);
  }
  const double now = NowSeconds();
  for (auto it = FTokens.begin(); it != FTokens.end();) it = it->second <= now ? FTokens.erase(it) : std::next(it);
  while (FTokens.size() >= kMaxTokens) {
    auto oldest = std::min_element(FTokens.begin(), FTokens.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    FTokens.erase(oldest);
  }
  const std::string token = RandomHex(20);
  FTokens[token] = now + FOptions.ExpiresIn;
  ++FTokensIssued;
  std::string scope = field("scope");
  if (scope.empty()) scope = "read,notifications,manage,trade";
  Response r;
  r.Body = json::Object()
               .Str("access_token", token)
               .Str("token_type", "Bearer")
               .Int("expires_in", FOptions.ExpiresIn)
               .Str("scope", scope)
               .Text();
  return r;
}

Response Service::Authorize(const Request& q) {
  const auto params = FormFields(q.Query);
  auto field = [&](const char* aName) {
    auto it = params.find(aName);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string redirect = field("redirect_uri");
  if (field("response_type") != "code") return Error(400, "unsupported_response_type", "response_type must be code");
  if (!LoopbackURL(redirect, {"http", "https"}))
    return Error(400, "invalid_request",
                 "redirect_uri must be an http or https URL on 127.0.0.1, [::1] or localhost, without user "
                 "information, fragment, blanks or control characters");
  std::string code;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (field("client_id") != FOptions.ClientId) return Error(400, "invalid_client", "Unknown client id");
    if (FCodes.size() >= kMaxCodes) FCodes.clear();
    code = RandomHex(12);
    FCodes[code] = redirect;
  }
  // The user's consent is taken as given: the browser goes straight back.
  Response r;
  r.Status = 302;
  r.ContentType = "text/html";
  r.Location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + code;
  const std::string state = field("state");
  if (!state.empty()) r.Location += "&state=" + FormEncode(state);
  const std::string scope = field("scope");
  if (!scope.empty()) r.Location += "&scope=" + FormEncode(scope);
  return r;
}

bool Service::Authorized(const Request& q, Response& aRefusal) {
  const std::string token = q.Header("access-token");
  if (token.empty()) {
    aRefusal = Error(401, "unauthorized", "An access-token header is required");
    return false;
  }
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FTokens.find(token);
  if (it == FTokens.end()) {
    aRefusal = Error(401, "invalid_token", "The access token is not known");
    return false;
  }
  if (it->second <= NowSeconds()) {
    FTokens.erase(it);
    aRefusal = Error(401, "expired_token", "The access token has expired");
    return false;
  }
  return true;
}

Response Service::API(const Request& q, const std::vector<std::string>& seg) {
  const bool isPublic = q.Method == "GET" && !seg.empty() && seg[0] == "exchange" &&
                        (seg.size() == 1 || (seg.size() >= 3 && seg.size() <= 4 && seg[2] == "ticker"));
  Response refusal;
  if (!isPublic && !Authorized(q, refusal)) return refusal;
  if (!seg.empty() && seg[0] == "hopper") return HopperAPI(q, seg);
  if (!seg.empty() && seg[0] == "exchange") return ExchangeAPI(q, seg);
  if (seg.size() == 2 && seg[0] == "api" && seg[1] == "webhooks") return WebhookAPI(q);
  return Error(404, "not_found", "No such endpoint");
}

Response Service::ExchangeAPI(const Request& q, const std::vector<std::string>& seg) {
  if (q.Method != "GET") return Error(405, "method_not_allowed", "Only GET is served here");
  if (seg.size() == 1) {
    std::vector<std::string> items;
    for (const Exchange& e : Exchanges())
      items.push_back(json::Object().Str("exchange", e.Id).Str("name", e.Name).Text());
    return Data(json::Object().Raw("exchanges", json::Array(items)).Text());
  }
  const Exchange* e = FindExchange(seg[1]);
  if (!e) return Error(404, "not_found", "Unknown exchange");
  if (seg.size() == 3 && seg[2] == "ticker") {
    std::vector<std::string> items;
    for (const Ticker& t : e->Tickers) items.push_back(TickerJSON(t));
    return Data(json::Object().Str("exchange", e->Id).Raw("tickers", json::Array(items)).Text());
  }
  if (seg.size() == 4 && seg[2] == "ticker") {
    const Ticker* t = FindTicker(*e, seg[3]);
    if (!t) return Error(404, "not_found", "Unknown market");
    return Data(json::Object().Str("exchange", e->Id).Raw("ticker", TickerJSON(*t)).Text());
  }
  if (seg.size() == 5 && seg[3] == "orderbook") {
    const Ticker* t = FindTicker(*e, seg[2]);
    if (!t) return Error(404, "not_found", "Unknown market");
    long long depth = 0;
    if (!ParseId(seg[4], depth) || depth < 1 || depth > 100)
      return Error(400, "invalid_depth", "The depth must be a whole number from 1 to 100");
    std::vector<std::string> bids, asks;
    for (long long i = 0; i < depth; ++i) {
      const double step = t->Last * 0.0005 * static_cast<double>(i + 1);
      const double amount = 0.1 * static_cast<double>(i + 1);
      bids.push_back(json::Array({json::Number(Cents(t->Last - step)), json::Number(amount)}));
      asks.push_back(json::Array({json::Number(Cents(t->Last + step)), json::Number(amount)}));
    }
    return Data(json::Object()
                    .Str("exchange", e->Id)
                    .Str("pair", t->Pair)
                    .Raw("bids", json::Array(bids))
                    .Raw("asks", json::Array(asks))
                    .Text());
  }
  return Error(404, "not_found", "No such endpoint");
}

Response Service::HopperAPI(const Request& q, const std::vector<std::string>& seg) {
  json::Value body;
  std::string why;
  const bool needsBody =
      (q.Method == "POST" || q.Method == "PATCH") || (q.Method == "DELETE" && seg.size() == 3 && seg[2] == "order");
  if (needsBody && !json::Parse(q.Body, body, why)) return Error(400, "invalid_json", "The body is not JSON: " + why);
  if (needsBody && body.Type != json::Kind::Object) return Error(400, "invalid_json", "The body must be an object");

  std::vector<std::pair<std::string, std::string>> events;  // message type, data
  Response r;
  std::string hopperIdText;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (seg.size() == 1) {
      if (q.Method == "GET") {
        std::vector<std::string> items;
        for (const std::string& id : FHopperOrder) items.push_back(FHoppers.at(id)->JSON());
        return Data(json::Object().Raw("hoppers", json::Array(items)).Text());
      }
      if (q.Method != "POST") return Error(405, "method_not_allowed", "Use GET or POST");
      const json::Value* name = body.Find("name");
      if (!name || !name->IsString() || name->Text.empty() || name->Text.size() > kMaxTextMember)
        return Error(400, "invalid_name", "A name of 1 to 200 characters is required");
      if (FHoppers.size() >= kMaxHoppers) return Error(400, "limit_reached", "Too many hoppers");
      auto h = std::make_unique<Hopper>();
      h->Id = FNextHopperId++;
      h->Name = name->Text;
      const std::string id = std::to_string(h->Id);
      const std::string text = h->JSON();
      FHopperOrder.push_back(id);
      FHoppers.emplace(id, std::move(h));
      return Data(json::Object().Raw("hopper", text).Text());
    }
    auto it = FHoppers.find(seg[1]);
    if (it == FHoppers.end()) return Error(404, "not_found", "Hopper not found");
    Hopper& h = *it->second;
    hopperIdText = seg[1];

    if (seg.size() == 2) {
      if (q.Method == "GET") return Data(json::Object().Raw("hopper", h.JSON()).Text());
      if (q.Method == "DELETE") {
        FHopperOrder.erase(std::find(FHopperOrder.begin(), FHopperOrder.end(), seg[1]));
        FHoppers.erase(it);
        return Data(json::Object().Str("id", seg[1]).Boolean("deleted", true).Text());
      }
      if (q.Method != "PATCH") return Error(405, "method_not_allowed", "Use GET, PATCH or DELETE");
      // Check everything before changing anything: a refused update leaves
      // the hopper as it was.
      Hopper next = Hopper();
      next.Name = h.Name;
      next.Enabled = h.Enabled;
      next.Exchange = h.Exchange;
      next.BaseCurrency = h.BaseCurrency;
      next.BuyingEnabled = h.BuyingEnabled;
      next.SellingEnabled = h.SellingEnabled;
      next.PaperTrading = h.PaperTrading;
      next.APIKey = h.APIKey;
      auto text = [&](const json::Value& v, std::string& aInto, bool aNonEmpty) {
        if (!v.IsString() || v.Text.size() > kMaxTextMember || (aNonEmpty && v.Text.empty())) return false;
        aInto = v.Text;
        return true;
      };
      const json::Value* config = body.Find("config");
      if (config && config->Type != json::Kind::Object) return Error(400, "invalid_config", "config must be an object");
      for (const json::Value* src : {static_cast<const json::Value*>(&body), config}) {
        if (!src) continue;
        for (const auto& [key, v] : src->Members) {
          bool ok = true;
          if (key == "name" && src == &body)
            ok = text(v, next.Name, true);
          else if (key == "enabled" && src == &body)
            ok = ReadFlag(v, next.Enabled);
          else if (key == "exchange")
            ok = text(v, next.Exchange, true) && FindExchange(next.Exchange);
          else if (key == "base_currency")
            ok = text(v, next.BaseCurrency, true);
          else if (key == "buying_enabled")
            ok = ReadFlag(v, next.BuyingEnabled);
          else if (key == "selling_enabled")
            ok = ReadFlag(v, next.SellingEnabled);
          else if (key == "paper_trading")
            ok = ReadFlag(v, next.PaperTrading);
          else if (key == "api_key")
            ok = text(v, next.APIKey, false);
          else if (key == "api_secret")
            ok = v.IsString();
          if (!ok) return Error(400, "invalid_member", "The member '" + key + "' has a wrong value");
        }
      }
      h.Name = next.Name;
      h.Enabled = next.Enabled;
      h.Exchange = next.Exchange;
      h.BaseCurrency = next.BaseCurrency;
      h.BuyingEnabled = next.BuyingEnabled;
      h.SellingEnabled = next.SellingEnabled;
      h.PaperTrading = next.PaperTrading;
      h.APIKey = next.APIKey;
      return Data(json::Object().Raw("hopper", h.JSON()).Text());
    }

    const std::string& what = seg[2];
    if (what == "position" && seg.size() == 3 && q.Method == "GET") {
      std::vector<std::string> items;
      for (const auto& [coin, held] : h.Positions)
        items.push_back(json::Object()
                            .Str("coin", coin)
                            .Num("amount", held.first)
                            .Num("avg_price", held.first > 0 ? held.second / held.first : 0)
                            .Text());
      return Data(json::Object().Raw("positions", json::Array(items)).Text());
    }
    if (what == "trade" && q.Method == "GET" && seg.size() <= 4) {
      if (seg.size() == 3) {
        std::vector<std::string> items;
        for (const Trade& t : h.Trades) items.push_back(t.JSON());
        return Data(json::Object().Raw("trades", json::Array(items)).Text());
      }
      long long tid = 0;
      if (ParseId(seg[3], tid))
        for (const Trade& t : h.Trades)
          if (t.Id == tid) return Data(json::Object().Raw("trade", t.JSON()).Text());
      return Error(404, "not_found", "Trade not found");
    }
    if (what != "order" || seg.size() > 4) return Error(404, "not_found", "No such endpoint");

    if (seg.size() == 3 && q.Method == "GET") {
      std::vector<std::string> items;
      for (const auto& [oid, o] : h.Orders)
        if (o.Status == "open") items.push_back(o.JSON());
      return Data(json::Object().Raw("orders", json::Array(items)).Text());
    }
    if (seg.size() == 3 && q.Method == "POST") {
      const json::Value* type = body.Find("order_type");
      const json::Value* coin = body.Find("coin");
      const json::Value* amount = body.Find("amount");
      const json::Value* price = body.Find("price");
      if (!type || !type->IsString() || (type->Text != "buy" && type->Text != "sell"))
        return Error(400, "invalid_order_type", "order_type must be buy or sell");
      if (!coin || !coin->IsString() || coin->Text.empty() || coin->Text.size() > 20 ||
          !std::all_of(coin->Text.begin(), coin->Text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return Error(400, "invalid_coin", "coin must be a currency code");
      if (!amount || !amount->IsNumber() || !(amount->Number > 0) || !std::isfinite(amount->Number))
        return Error(400, "invalid_amount", "amount must be a number above 0");
      if (price && (!price->IsNumber() || !(price->Number > 0) || !std::isfinite(price->Number)))
        return Error(400, "invalid_price", "price must be a number above 0");
      if (h.Orders.size() >= kMaxOrdersPerHopper) return Error(400, "limit_reached", "Too many orders");
      const std::string pair = coin->Text + "-" + h.BaseCurrency;
      const Exchange* e = FindExchange(h.Exchange);
      const Ticker* t = e ? FindTicker(*e, pair) : nullptr;
      Order o;
      o.Id = FNextOrderId++;
      o.Type = type->Text;
      o.Coin = coin->Text;
      o.Amount = amount->Number;
      o.Market = price == nullptr;
      o.Price = price ? price->Number : (t ? t->Last : 100.0);
      o.Created = UnixTime();
      auto& held = h.Positions[o.Coin];
      if (o.Market && o.Type == "sell" && held.first + 1e-12 < o.Amount) {
        if (held.first == 0) h.Positions.erase(o.Coin);
        return Error(400, "insufficient_balance", "The hopper holds less " + o.Coin + " than that");
      }
      std::string tradeJSON;
      if (o.Market) {
        // A market order fills at once at the last price.
        o.Status = "filled";
        Trade tr;
        tr.Id = FNextTradeId++;
        tr.OrderId = o.Id;
        tr.Type = o.Type;
        tr.Coin = o.Coin;
        tr.Pair = pair;
        tr.Amount = o.Amount;
        tr.Rate = o.Price;
        tr.Time = o.Created;
        if (o.Type == "buy") {
          held.first += o.Amount;
          held.second += o.Amount * o.Price;
        } else {
          const double avg = held.first > 0 ? held.second / held.first : 0;
          held.first -= o.Amount;
          held.second = held.first > 1e-12 ? held.first * avg : 0;
          if (held.first <= 1e-12) h.Positions.erase(o.Coin);
        }
        tradeJSON = tr.JSON();
        h.Trades.push_back(tr);
        if (h.Trades.size() > kMaxOrdersPerHopper) h.Trades.erase(h.Trades.begin());
      } else {
        o.Status = "open";
        if (held.first == 0) h.Positions.erase(o.Coin);
      }
      h.Orders[o.Id] = o;
      events.emplace_back("order_placed", o.JSON());
      if (!tradeJSON.empty()) events.emplace_back("trade_completed", tradeJSON);
      r = Data(json::Object().Int("order_id", o.Id).Str("status", o.Status).Raw("order", o.JSON()).Text());
    } else if (seg.size() == 3 && q.Method == "DELETE") {
      const json::Value* oid = body.Find("order_id");
      long long id = 0;
      if (!oid || !((oid->IsNumber() && ParseId(oid->Text, id)) || (oid->IsString() && ParseId(oid->Text, id))))
        return Error(400, "invalid_order_id", "order_id must be an order number");
      if (!h.Orders.erase(id)) return Error(404, "not_found", "Order not found");
      return Data(json::Object().Int("order_id", id).Boolean("deleted", true).Text());
    } else if (seg.size() == 4 && seg[3] == "all") {
      if (q.Method != "DELETE") return Error(405, "method_not_allowed", "Use DELETE");
      std::size_t removed = 0;
      for (auto o = h.Orders.begin(); o != h.Orders.end();) {
        if (o->second.Status == "open") {
          o = h.Orders.erase(o);
          ++removed;
        } else {
          ++o;
        }
      }
      return Data(json::Object().Int("deleted", static_cast<long long>(removed)).Text());
    } else if (seg.size() == 4) {
      long long id = 0;
      auto o = ParseId(seg[3], id) ? h.Orders.find(id) : h.Orders.end();
      if (o == h.Orders.end()) return Error(404, "not_found", "Order not found");
      if (q.Method == "GET") return Data(json::Object().Raw("order", o->second.JSON()).Text());
      if (q.Method != "DELETE") return Error(405, "method_not_allowed", "Use GET or DELETE");
      if (o->second.Status != "open") return Error(400, "not_open", "Only an open order can be cancelled");
      o->second.Status = "cancelled";
      events.emplace_back("order_cancelled", o->second.JSON());
      r = Data(json::Object().Raw("order", o->second.JSON()).Text());
    } else {
      return Error(405, "method_not_allowed", "Not served for this method");
    }
  }
  for (const auto& [type, data] : events) Emit(type, hopperIdText, data);
  return r;
}

Response Service::WebhookAPI(const Request& q) {
  if (q.Method != "POST" && q.Method != "DELETE") return Error(405, "method_not_allowed", "Use POST or DELETE");
  json::Value body;
  std::string why;
  if (!json::Parse(q.Body, body, why)) return Error(400, "invalid_json", "The body is not JSON: " + why);
  const json::Value* url = body.Type == json::Kind::Object ? body.Find("webhook_url") : nullptr;
  if (!url || !url->IsString() || !LoopbackURL(url->Text, {"https"}))
    return Error(400, "invalid_url",
                 "webhook_url must be an https URL on 127.0.0.1, localhost or [::1] (the sandbox calls nothing else)");
  if (q.Method == "DELETE") {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find_if(FWebhooks.begin(), FWebhooks.end(), [&](const auto& w) { return w->URL == url->Text; });
    if (it == FWebhooks.end()) return Error(404, "not_found", "No webhook with that URL");
    FWebhooks.erase(it);
    return Data(json::Object().Str("webhook_url", url->Text).Boolean("deleted", true).Text());
  }
  auto hook = std::make_unique<Webhook>();
  hook->URL = url->Text;
  const json::Value* types = body.Find("message_types");
  std::vector<std::string> names;
  if (types && types->IsString()) {
    for (const std::string& t : Split(types->Text, ','))
      if (!t.empty()) names.push_back(t);
  } else if (types && types->Type == json::Kind::Array) {
    for (const json::Value& t : types->Items) {
      if (!t.IsString()) return Error(400, "invalid_message_types", "message_types must hold names");
      names.push_back(t.Text);
    }
  } else if (types && types->Type != json::Kind::Null) {
    return Error(400, "invalid_message_types", "message_types must be a comma-separated text");
  }
  if (names.empty()) names.assign(std::begin(kDefaultMessageTypes), std::end(kDefaultMessageTypes));
  for (const std::string& n : names) {
    if (std::find(std::begin(kDefaultMessageTypes), std::end(kDefaultMessageTypes), n) ==
        std::end(kDefaultMessageTypes))
      return Error(400, "invalid_message_types", "Unknown message type '" + n + "'");
    hook->Types.insert(n);
  }
  std::vector<std::string> quoted;
  for (const std::string& n : hook->Types) quoted.push_back(json::Quote(n));
  const std::string validation = json::Object()
                                     .Str("type", "validate")
                                     .Str("webhook_url", hook->URL)
                                     .Raw("message_types", json::Array(quoted))
                                     .Int("time", UnixTime())
                                     .Text();
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find_if(FWebhooks.begin(), FWebhooks.end(), [&](const auto& w) { return w->URL == url->Text; });
    if (it != FWebhooks.end()) {
      *it = std::move(hook);
    } else {
      if (FWebhooks.size() >= kMaxWebhooks) return Error(400, "limit_reached", "Too many webhooks");
      FWebhooks.push_back(std::move(hook));
    }
  }
  Enqueue({url->Text, "validate", validation, {}});
  return Data(json::Object()
                  .Str("webhook_url", url->Text)
                  .Raw("message_types", json::Array(quoted))
                  .Str("status", "pending")
                  .Text());
}

// ---------------------------------------------------------------------------
// Webhook calls

void Service::Emit(const std::string& aMessageType, const std::string& aHopperId, const std::string& aDataJSON) {
  std::vector<std::string> urls;
  std::string secret;
  {
    std::lock_guard<std::mutex> guard(FLock);
    secret = FOptions.ClientSecret;
    for (const auto& w : FWebhooks)
      if (w->Status != "failed" && w->Types.count(aMessageType)) urls.push_back(w->URL);
  }
  if (urls.empty()) return;
  const std::string message = json::Object()
                                  .Str("message_type", aMessageType)
                                  .Str("hopper_id", aHopperId)
                                  .Int("time", UnixTime())
                                  .Raw("data", aDataJSON)
                                  .Text();
  const std::string body = json::Object().Str("type", "messages").Raw("messages", json::Array({message})).Text();
  const std::string signature = Signature(secret, body);
  for (const std::string& url : urls) Enqueue({url, "messages", body, signature});
}

void Service::Enqueue(Outgoing aCall) {
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    if (FStopping) return;
    if (FQueued >= kMaxQueuedCalls) {
      FDeliveries.push_back({aCall.URL, aCall.Type, aCall.Body, aCall.Signature, 0, "dropped: the queue is full"});
      while (FDeliveries.size() > kMaxDeliveriesKept) FDeliveries.pop_front();
      return;
    }
    // Lanes whose thread has ended and that have nothing to send go, so
    // removed receivers leave nothing behind. Their threads have finished
    // (Busy is cleared as a thread's last step under this lock).
    for (auto it = FLanes.begin(); it != FLanes.end();) {
      if (it->second.Busy || !it->second.Queue.empty() || it->first == aCall.URL) {
        ++it;
        continue;
      }
      if (it->second.Thread.joinable()) it->second.Thread.join();
      it = FLanes.erase(it);
    }
    Lane& lane = FLanes[aCall.URL];
    lane.Queue.push_back(std::move(aCall));
    ++FQueued;
    if (!lane.Busy) {
      if (lane.Thread.joinable()) lane.Thread.join();
      lane.Busy = true;
      const std::string url = lane.Queue.back().URL;
      lane.Thread = std::thread([this, url] { LaneLoop(url); });
    }
  }
  FQueueChanged.notify_all();
}

void Service::LaneLoop(const std::string& aURL) {
  std::unique_lock<std::mutex> lock(FQueueLock);
  for (;;) {
    Lane& lane = FLanes[aURL];
    if (FStopping || lane.Queue.empty()) {
      FQueued -= lane.Queue.size();
      lane.Queue.clear();
      lane.Busy = false;
      FQueueChanged.notify_all();
      return;
    }
    Outgoing call = std::move(lane.Queue.front());
    lane.Queue.pop_front();
    --FQueued;
    ++FRunning;
    lock.unlock();
    Deliver(call);
    lock.lock();
    --FRunning;
    FQueueChanged.notify_all();
  }
}

void Service::Deliver(Outgoing& aCall) {
  WebhookDelivery d{aCall.URL, aCall.Type, aCall.Body, aCall.Signature, 0, {}};
  std::string validationCode;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find_if(FWebhooks.begin(), FWebhooks.end(), [&](const auto& w) { return w->URL == aCall.URL; });
    // Messages go only to a receiver that passed its validation (which was
    // queued before them); a removed webhook gets nothing more.
    if (it == FWebhooks.end() || (aCall.Type == "messages" && (*it)->Status != "validated")) return;
    validationCode = FOptions.ValidationCode;
  }
  const timed::Deadline deadline(FOptions.WebhookTimeoutMs / 1000.0);
  timed::DeadlineHTTP http(deadline, 0);
  AnswerSink content(deadline);
  try {
    TvynIdHTTPTLS_Options& tls = http.TLSOptions();
    tls.Version = TwsTLSVersions::tls1_2;
    tls.VerifyCertificate = true;
    tls.RootCertFile = FOptions.WebhookRootCertFile.empty() ? FCert.CertFile : FOptions.WebhookRootCertFile;
    TIdHTTPOptions options = http.HTTPOptions();
    options.Include(TIdHTTPOption::hoNoProtocolErrorException);
    options.Include(TIdHTTPOption::hoWantProtocolErrorContent);
    options.Include(TIdHTTPOption::hoKeepOrigProtocol);
    // The HTML and XML charset scans would collect the whole answer first.
    options.Include(TIdHTTPOption::hoNoParseMetaHTTPEquiv);
    options.Include(TIdHTTPOption::hoNoParseXmlCharset);
    http.SetHTTPOptions(options);
    http.SetHandleRedirects(false);
    http.Request().SetContentType("application/json");
    if (!aCall.Signature.empty()) http.Request().CustomHeaders().Add("X-HUB-SIGNATURE: " + aCall.Signature);
    TStringStream body(aCall.Body);
    http.PerformRequest("POST", aCall.URL, &body, &content, {});
    d.Status = http.ResponseCode();
    d.Answer = content.Text().substr(0, kKeptAnswer);
  } catch (const AnswerSink::TooLong&) {
    // Longer than any validation answer: judged on what came, and the
    // connection goes with the client.
    d.Status = http.ResponseCode();
    d.Answer = content.Text().substr(0, kKeptAnswer);
    d.Answer.insert(0, "(cut: the answer is longer than " + std::to_string(kMaxWebhookAnswer) + " bytes) ");
  } catch (const std::exception& e) {
    d.Answer = deadline.Passed(std::chrono::milliseconds(20))
                   ? "no answer within " + std::to_string(FOptions.WebhookTimeoutMs) + " ms"
                   : std::string(e.what());
  }
  if (aCall.Type == "validate") {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find_if(FWebhooks.begin(), FWebhooks.end(), [&](const auto& w) { return w->URL == aCall.URL; });
    if (it != FWebhooks.end()) (*it)->Status = d.Status == 200 && d.Answer == validationCode ? "validated" : "failed";
  }
  KeepDelivery(std::move(d));
}

void Service::KeepDelivery(WebhookDelivery aDelivery) {
  std::lock_guard<std::mutex> guard(FQueueLock);
  FDeliveries.push_back(std::move(aDelivery));
  while (FDeliveries.size() > kMaxDeliveriesKept) FDeliveries.pop_front();
}

}  // namespace sandbox
