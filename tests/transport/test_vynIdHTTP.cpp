// The HTTP client against a scripted loopback server: request forms, body
// framings, redirects, authentication, cookies, keep-alive, and the answers
// and requests it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Classes.h"
#include "tests/transport/http_script_server.h"
#include "transport/vynIdHTTP.h"
#include "transport/vynIdResourceStringsProtocols.h"

namespace {

using httpscript::Answer;
using httpscript::Recorded;
using httpscript::Reply;
using httpscript::Server;

std::string Text(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.Size()));
}

// A client with a read time-out, so a test that goes wrong fails instead of
// hanging.
struct Client {
  TIdHTTP http;
  Client() { http.SetReadTimeout(5000); }
};

// --- helpers that need no server

TEST(HTTPHelpers, ResolvePathCollapsesRunsAndDotSegments) {
  struct Case {
    const char* Base;
    const char* Path;
    const char* Want;
  } cases[] = {
      {"/a/b/", "../c", "/a/c"}, {"/a/", "x//y/", "/a/x/y/"}, {"/a/b/", "/abs/", "/abs/"}, {"/a/b/", "", "/a/b/"},
      {"/", "../../x", "/x"},    {"/a/", "./b", "/a/./b"},    {"", "a/b", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(c.Base, c.Path), c.Want) << c.Base << " + " << c.Path;
}

TEST(HTTPHelpers, FormFieldsAreEncodedPerField) {
  TStringList lines;
  lines.Add("a=1 2");
  lines.Add("b=\xC3\xA4");
  EXPECT_EQ(EncodeFormFields(lines, true, nullptr), "a=1+2&b=%C3%A4");
  EXPECT_EQ(EncodeFormFields(lines, false, nullptr), "a=1 2&b=\xC3\xA4");
  TStringList one;
  one.Add("x=*-._~ ");
  EXPECT_EQ(EncodeFormFields(one, true, nullptr), "x=*-._%7E+");
  // A character the byte encoding lacks becomes a numeric reference.
  EXPECT_EQ(EncodeFormValue("\xE2\x82\xAC", detail::EncodingASCII()), "&#8364;");
}

std::string UTF16LE(const std::string& AASCII) {
  std::string r;
  for (char c : AASCII) {
    r += c;
    r += '\0';
  }
  return r;
}

TEST(HTTPHelpers, XMLEncodingFromMarkOrDeclaration) {
  struct Case {
    std::string Bytes;
    const char* Want;
  } cases[] = {
      {"\xEF\xBB\xBF<a/>", "UTF-8"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "ISO-8859-1"},
      {"<?xml version=\"1.0\" encoding = \" windows-1252 \"?>", "windows-1252"},
      {"<?xml version='1.0'?><a/>", "UTF-8"},
      {"<?xml encoding='x'", "UTF-8"},  // no end of the declaration
      {std::string("\xFE\xFF\x00<", 4), "UTF-16BE"},
      {UTF16LE("<?xml encoding='UTF-16'?>"), "UTF-16"},
      {"\x4C\x6F\xA7\x94\x93\x40\x85\x95\x83\x96\x84\x89\x95\x87\x7E\x7D\xC9\xC2\xD4\x7D\x6F\x6E", "IBM"},
      {"ab", "UTF-8"},
  };
  for (const Case& c : cases) {
    TStringStream s(c.Bytes);
    EXPECT_EQ(XMLEncodingOf(s), c.Want) << c.Bytes;
  }
}

TEST(HTTPHelpers, CharsetsDecodeOrFallBackToBytes) {
  TStringStream utf8("caf\xC3\xA9");
  EXPECT_EQ(DecodeBodyText(utf8, "utf-8"), "caf\xC3\xA9");
  EXPECT_EQ(DecodeBodyText(utf8, ""), "caf\xC3\x83\xC2\xA9");  // each byte one character
  EXPECT_EQ(DecodeBodyText(utf8, "no-such-charset"), "caf\xC3\x83\xC2\xA9");
  TStringStream latin("caf\xE9");
  EXPECT_EQ(DecodeBodyText(latin, "ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(DecodeBodyText(latin, "windows-1252"), "caf\xC3\xA9");
}

TEST(HTTPHelpers, StatusCodeAndVersionFromTheStatusLine) {
  struct Case {
    const char* Line;
    std::int32_t Code;
    TIdHTTPProtocolVersion Version;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, TIdHTTPProtocolVersion::pv1_1},
      {"HTTP/1.0 404 Not Found", 404, TIdHTTPProtocolVersion::pv1_0},
      {"HTTP/1.1  302.5 x", 302, TIdHTTPProtocolVersion::pv1_1},
      {"HTTP/1.1 abc", -1, TIdHTTPProtocolVersion::pv1_1},
      {"garbage", -1, TIdHTTPProtocolVersion::pv1_0},
      {"HTTP/2 200", 200, TIdHTTPProtocolVersion::pv1_0},
  };
  TIdHTTP http;
  for (const Case& c : cases) {
    http.Response().SetResponseText(c.Line);
    EXPECT_EQ(http.ResponseCode(), c.Code) << c.Line;
    EXPECT_EQ(http.Response().ResponseVersion(), c.Version) << c.Line;
  }
}

// --- requests as written

TEST(HTTPClient, RelativeURLResolvesAgainstThePreviousOneOnTheSameConnection) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "x")}; });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/a/b/c")), "x");
  EXPECT_EQ(c.http.Get("../d"), "x");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].RequestLine(), "GET /a/b/c HTTP/1.1");
  EXPECT_EQ(reqs[1].RequestLine(), "GET /a/d HTTP/1.1");
  EXPECT_EQ(reqs[1].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Length"));
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPClient, UserInfoBecomesCredentialsNotPartOfTheTarget) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "")}; });
  Client c;
  const std::string url = "http://joe:secret@127.0.0.1:" + std::to_string(server.Port()) + "/p";
  c.http.Get(url);
  EXPECT_EQ(c.http.Request().Username, "joe");
  EXPECT_EQ(c.http.Request().Password, "secret");
  EXPECT_EQ(server.Requests().at(0).RequestLine(), "GET /p HTTP/1.1");
}

TEST(HTTPClient, PostIsSentAsHTTP10WithKeepAliveUnlessTheVersionIsKept) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "done")}; });
  Client c;
  TStringStream body("{\"a\":1}");
  EXPECT_EQ(c.http.Post(server.URL("/p"), &body), "done");
  EXPECT_EQ(c.http.ProtocolVersion(), TIdHTTPProtocolVersion::pv1_1);
  c.http.Post(server.URL("/empty"), static_cast<TStream*>(nullptr));
  auto opts = c.http.HTTPOptions();
  opts.Include(TIdHTTPOption::hoKeepOrigProtocol);
  c.http.SetHTTPOptions(opts);
  c.http.Post(server.URL("/kept"), &body);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].RequestLine(), "POST /p HTTP/1.0");
  EXPECT_EQ(reqs[0].Header("Connection"), "keep-alive");
  EXPECT_EQ(reqs[0].Body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[2].RequestLine(), "POST /kept HTTP/1.1");
}

TEST(HTTPClient, FormPostAndTextBodies) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "")}; });
  Client c;
  TStringList fields;
  fields.Add("a=1 2");
  fields.Add("b=\xC3\xA4");
  c.http.Post(server.URL("/form"), &fields);
  c.http.Delete(server.URL("/d"), std::string("{\"x\":\"\xC3\xA9\"}"));
  c.http.Request().CustomHeaders().SetValue("X-Name", "caf\xC3\xA9");
  c.http.Get(server.URL("/h"));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Body, "a=1+2&b=%C3%A4");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].RequestLine(), "DELETE /d HTTP/1.1");
  EXPECT_EQ(reqs[1].Body, "{\"x\":\"\xC3\xA9\"}");
  // Header lines travel as 7-bit ASCII.
  EXPECT_EQ(reqs[2].Header("X-Name"), "caf?");
}

TEST(HTTPClient, MethodsThatNeedHTTP11FailBeforeConnecting) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "")}; });
  Client c;
  c.http.SetProtocolVersion(TIdHTTPProtocolVersion::pv1_0);
  try {
    c.http.Delete(server.URL("/x"));
    FAIL() << "no error";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), RSHTTPMethodRequiresVersion);
  }
  EXPECT_EQ(server.Connections(), 0);
}

// Text a caller puts into a URL or a header must not end the line it is in.
TEST(HTTPClient, LineBreaksAndNulInTargetOrHeadersAreRefusedBeforeSending) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "")}; });
  struct Case {
    const char* Name;
    std::string Path;
    std::string HeaderName;
    std::string HeaderValue;
  } cases[] = {
      {"CRLF in path", "/v1/hopper/x\r\nX-Evil: 1", "", ""},     {"LF in path", "/a\nb", "", ""},
      {"NUL in path", std::string("/a\0b", 4), "", ""},          {"CRLF in value", "/ok", "X-Note", "a\r\nX-Evil: 1"},
      {"NUL in value", "/ok", "X-Note", std::string("a\0b", 3)}, {"LF in name", "/ok", "X-A\nX-B", "1"},
  };
  for (const Case& c : cases) {
    Client client;
    if (!c.HeaderName.empty()) client.http.Request().CustomHeaders().Add(c.HeaderName + ": " + c.HeaderValue);
    EXPECT_THROW(client.http.Get(server.URL(c.Path)), EIdHTTPRequestInvalid) << c.Name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

// --- bodies

TEST(HTTPClient, ChunkedBodyWithExtensionsAndTrailer) {
  Server server([](const Recorded&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n"};
  });
  Client c;
  std::vector<std::string> chunks;
  c.http.OnChunkReceived = [&](TComponent*, TIdBytes& AChunk) {
    chunks.emplace_back(AChunk.begin(), AChunk.end());
    if (chunks.size() == 2) AChunk = {'E', 'F', 'G'};
  };
  TMemoryStream out;
  c.http.Get(server.URL("/c"), &out);
  EXPECT_EQ(Text(out), "abcdEFG");
  EXPECT_EQ(chunks, (std::vector<std::string>{"abcd", "efg"}));
  EXPECT_EQ(c.http.Response().RawHeaders().Values("X-T"), "1");
  EXPECT_EQ(c.http.Response().ContentLength(), -1);
  // The connection serves the next request.
  c.http.OnChunkReceived = nullptr;
  EXPECT_EQ(c.http.Get(server.URL("/c")), "abcdefg");
  EXPECT_EQ(server.Connections(), 1);
}

// Chunk sizes are read by the server's rules: hex digits, blanks only
// before the extensions.
TEST(HTTPClient, ChunkSizesAreReadAsStrictlyAsTheServerReadsThem) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/ext") != std::string::npos)
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 ;x\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"};
    if (r.RequestLine().find("/lead") != std::string::npos)
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 4\r\nabcd\r\n0\r\n\r\n", true};
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000004\r\nabcd\r\n0\r\n\r\n",
                 true};
  });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/ext")), "abcdef");
  EXPECT_THROW(c.http.Get(server.URL("/lead")), EIdHTTPResponseInvalid);
  EXPECT_THROW(c.http.Get(server.URL("/zeros")), EIdHTTPResponseInvalid);
}

TEST(HTTPClient, MultipartWithoutLengthEndsAtItsClosingDelimiter) {
  Server server([](const Recorded&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=xx\r\n\r\n"
        "--xx\r\npart one\r\n--xx--\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"};
  });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/m")), "--xx\r\npart one\r\n--xx--");
}

TEST(HTTPClient, XMLAndHTMLBodiesSetTheCharset) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/xml") != std::string::npos)
      return Reply{Answer(200, "OK", "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9</a>",
                          "Content-Type: application/xml\r\n")};
    return Reply{Answer(200, "OK",
                        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">"
                        "</head>caf\xE9</html>",
                        "Content-Type: text/html\r\n")};
  });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/xml")), "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xC3\xA9</a>");
  EXPECT_EQ(c.http.Response().CharSet, "ISO-8859-1");
  const std::string html = c.http.Get(server.URL("/html"));
  EXPECT_EQ(c.http.Response().CharSet, "ISO-8859-1");
  EXPECT_NE(html.find("caf\xC3\xA9"), std::string::npos);
}

TEST(HTTPClient, BodyUntilCloseEndsKeepAlive) {
  Server server([](const Recorded&, int) { return Reply{"HTTP/1.1 200 OK\r\n\r\nall of it", true}; });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/")), "all of it");
  EXPECT_FALSE(c.http.Response().KeepAlive());
  EXPECT_FALSE(c.http.Connected());
}

TEST(HTTPClient, ConnectionCloseDropsTheConnectionHTTP11KeepsIt) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/close") != std::string::npos)
      return Reply{Answer(200, "OK", "c", "Connection: close\r\n"), true};
    return Reply{Answer(200, "OK", "k")};
  });
  Client c;
  c.http.Get(server.URL("/keep"));
  EXPECT_TRUE(c.http.Connected());
  c.http.Get(server.URL("/close"));
  EXPECT_FALSE(c.http.Connected());
  c.http.Get(server.URL("/keep"));
  EXPECT_EQ(server.Connections(), 2);
}

// Answers broken in the head or the body: each is an error, and the
// connection it came on is not used again.
TEST(HTTPClient, BrokenAnswersAreErrorsAndTheConnectionIsNotReused) {
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Close;
  } cases[] = {
      {"close inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"huge declared length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nabc", true},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true},
      {"chunked without last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false},
      {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\nab\r\n",
       false},
      {"too many header lines", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nContent-Length: 0\r\n\r\n", false},
      // The status line is HTTP/1.x, one space, three digits of 100-599.
      {"version misspelt", "HTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"two-digit major", "HTTP/01.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"unknown major", "HTTP/5.6 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"tab after the version", "HTTP/1.1\t200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"two spaces before the code", "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"one-digit code", "HTTP/1.1 2 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"code not a number", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"negative code", "HTTP/1.1 -200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"code of twenty digits", "HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"code below 100", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"code above 599", "HTTP/1.1 600 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"bare CR in the head", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 0\r\n\r\n", false},
      // Lengths.
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: three\r\n\r\nabc", false},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"differing length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd", false},
  };
  for (const Case& k : cases) {
    Server server([&](const Recorded&, int AIndex) {
      if (AIndex == 0) return Reply{k.Bytes, k.Close};
      return Reply{Answer(200, "OK", "fine")};
    });
    Client c;
    c.http.SetMaxHeaderLines(3);
    TMemoryStream out;
    EXPECT_THROW(c.http.Get(server.URL("/"), &out), EIdHTTPResponseInvalid) << k.Name;
    EXPECT_FALSE(c.http.Connected()) << k.Name;
    EXPECT_EQ(c.http.Get(server.URL("/")), "fine") << k.Name;
    EXPECT_EQ(server.Connections(), 2) << k.Name;
  }
}

// Where the body ends when the answer's framing is odd (RFC 9112 6.3); the
// connection is used again only when its end was certain.
TEST(HTTPClient, OddFramingIsReadByTheRulesAndEndsTheConnection) {
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Body;
    bool Reused;
  } cases[] = {
      {"empty line before the status line", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", false},
      {"chunked not last runs to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, x-custom\r\n\r\n2\r\nok",
       "2\r\nok", false},
      {"chunked as a substring is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n2\r\nok",
       "2\r\nok", false},
      {"chunked twice in one word", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedchunked\r\n\r\n2\r\nok", "2\r\nok",
       false},
      {"a coding in HTTP/1.0 runs to the close", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok",
       "2\r\nok", false},
      {"equal lengths are one", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok", true},
  };
  for (const Case& k : cases) {
    Server server([&](const Recorded&, int AIndex) {
      if (AIndex == 0) return Reply{k.Bytes, !k.Reused};
      return Reply{Answer(200, "OK", "fine")};
    });
    Client c;
    EXPECT_EQ(c.http.Get(server.URL("/")), k.Body) << k.Name;
    EXPECT_EQ(c.http.Get(server.URL("/")), "fine") << k.Name;
    EXPECT_EQ(server.Connections(), k.Reused ? 1 : 2) << k.Name;
  }
}

TEST(HTTPClient, CloseBeforeTheStatusLineIsAGracefulCloseError) {
  Server server([](const Recorded&, int) { return Reply{"", true}; });
  Client c;
  EXPECT_THROW(c.http.Get(server.URL("/")), EIdConnClosedGracefully);
}

TEST(HTTPClient, InterimHeadsAreDroppedWithTheirCookies) {
  Server server([](const Recorded&, int) {
    return Reply{"HTTP/1.1 100 Continue\r\nSet-Cookie: interim=1\r\n\r\n" +
                 Answer(200, "OK", "body", "Set-Cookie: final=2\r\n")};
  });
  Client c;
  EXPECT_EQ(c.http.Get(server.URL("/")), "body");
  EXPECT_EQ(c.http.ResponseCode(), 200);
  ASSERT_NE(c.http.CookieManager(), nullptr);
  TIdCookies& jar = c.http.CookieManager()->CookieCollection();
  EXPECT_EQ(jar.GetCookieIndex("interim"), -1);
  EXPECT_GE(jar.GetCookieIndex("final"), 0);
}

TEST(HTTPClient, ExpectContinueSendsTheBodyOnlyAfterTheGoAhead) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/refuse") != std::string::npos)
      return Reply{Answer(417, "Expectation Failed", "no"), true, "", true};
    return Reply{Answer(200, "OK", "got it"), false, "HTTP/1.1 100 Continue\r\n\r\n"};
  });
  Client c;
  c.http.Request().Expect = "100-continue";
  TStringStream body("payload");
  auto opts = c.http.HTTPOptions();
  opts.Include(TIdHTTPOption::hoKeepOrigProtocol);
  c.http.SetHTTPOptions(opts);
  EXPECT_EQ(c.http.Put(server.URL("/ok"), &body), "got it");
  EXPECT_EQ(server.Requests().at(0).Body, "payload");
  EXPECT_EQ(server.Requests().at(0).Header("Expect"), "100-continue");
  try {
    c.http.Put(server.URL("/refuse"), &body);
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 417);
  }
  EXPECT_FALSE(c.http.Connected());
}

// --- statuses

TEST(HTTPClient, ErrorStatusCarriesCodeLineAndDecodedBody) {
  Server server([](const Recorded&, int) {
    return Reply{Answer(404, "Not Found", "{\"error\":\"caf\xC3\xA9\"}", "Content-Type: application/json\r\n")};
  });
  Client c;
  TMemoryStream out;
  try {
    c.http.Get(server.URL("/missing"), &out);
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ErrorMessage(), "{\"error\":\"caf\xC3\xA9\"}");
  }
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(c.http.Get(server.URL("/missing"), TIdHTTPIgnoreReplies{404}), "");
  // The error body was read whole: the connection went on serving.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPClient, JSONWithoutCharsetIsUTF8OthersAsDeclared) {
  struct Case {
    const char* ContentType;
    std::string Body;
    std::string Want;
  } cases[] = {
      {"application/json", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"application/json; charset=utf-8", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"application/problem+json", "\xC3\xA9", "\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"application/octet-stream", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
  };
  for (const Case& k : cases) {
    Server server([&](const Recorded&, int) {
      return Reply{Answer(200, "OK", k.Body, std::string("Content-Type: ") + k.ContentType + "\r\n")};
    });
    Client c;
    EXPECT_EQ(c.http.Get(server.URL("/")), k.Want) << k.ContentType;
  }
}

TEST(HTTPClient, HeadersAvailableCanAbandonTheBody) {
  Server server([](const Recorded&, int) { return Reply{Answer(200, "OK", "never read")}; });
  Client c;
  c.http.OnHeadersAvailable = [](TComponent*, TIdHeaderList& AHeaders, bool& VContinue) {
    EXPECT_EQ(AHeaders.Values("Content-Length"), "10");
    VContinue = false;
  };
  TMemoryStream out;
  c.http.Get(server.URL("/"), &out);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_FALSE(c.http.Connected());
}

// --- redirects

TEST(HTTPClient, RedirectsByStatusAndMethod) {
  struct Case {
    int Code;
    bool Treat302Like303;
    const char* WantMethod;
    bool WantBody;
  } cases[] = {
      {301, false, "POST", true}, {302, false, "POST", true}, {302, true, "GET", false},
      {303, false, "GET", false}, {307, false, "POST", true}, {308, false, "POST", true},
  };
  for (const Case& k : cases) {
    Server server([&](const Recorded& r, int) {
      if (r.RequestLine().find("/from/") != std::string::npos)
        return Reply{Answer(k.Code, "Moved", "", "Location: ../to/here\r\n")};
      return Reply{Answer(200, "OK", "arrived")};
    });
    Client c;
    c.http.SetHandleRedirects(true);
    auto opts = c.http.HTTPOptions();
    opts.Include(TIdHTTPOption::hoKeepOrigProtocol);
    if (k.Treat302Like303) opts.Include(TIdHTTPOption::hoTreat302Like303);
    c.http.SetHTTPOptions(opts);
    TStringStream body("data");
    EXPECT_EQ(c.http.Post(server.URL("/a/from/x"), &body), "arrived") << k.Code;
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u) << k.Code;
    EXPECT_EQ(reqs[1].RequestLine(), std::string(k.WantMethod) + " /a/to/here HTTP/1.1") << k.Code;
    EXPECT_EQ(reqs[1].Body, k.WantBody ? "data" : "") << k.Code;
    EXPECT_EQ(c.http.RedirectCount(), 1);
  }
}

TEST(HTTPClient, RedirectNotHandledRaisesWithItsStatus) {
  Server server([](const Recorded&, int) { return Reply{Answer(301, "Moved Permanently", "", "Location: /x\r\n")}; });
  Client c;
  try {
    c.http.Get(server.URL("/"));
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 301);
  }
}

TEST(HTTPClient, RedirectChainStopsAtTheMaximumWithoutError) {
  Server server([](const Recorded& r, int AIndex) {
    (void)r;
    return Reply{Answer(302, "Found", "", "Location: /r" + std::to_string(AIndex + 1) + "\r\n")};
  });
  Client c;
  c.http.SetHandleRedirects(true);
  c.http.Get(server.URL("/r0"));
  EXPECT_EQ(c.http.RedirectCount(), 15);
  EXPECT_EQ(c.http.ResponseCode(), 302);
  EXPECT_EQ(c.http.Response().Location, "/r15");
  EXPECT_EQ(server.Requests().size(), 15u);
  // Even an absurd maximum ends.
  c.http.SetRedirectMaximum(1000000);
  EXPECT_THROW(c.http.Get(server.URL("/r0")), EIdException);
  EXPECT_LE(server.Requests().size(), 15u + TIdCustomHTTP::kMaxExchangeRounds);
}

// Credentials belong to the origin they were given for.
TEST(HTTPClient, CredentialsAreDroppedOnRedirectToAnotherOrigin) {
  Server other([](const Recorded&, int) { return Reply{Answer(200, "OK", "other")}; });
  Server origin([&](const Recorded& r, int) {
    if (r.RequestLine().find("/away") != std::string::npos)
      return Reply{Answer(302, "Found", "", "Location: " + other.URL("/landing") + "\r\n")};
    if (r.RequestLine().find("/near") != std::string::npos)
      return Reply{Answer(302, "Found", "", "Location: /landing\r\n")};
    return Reply{Answer(200, "OK", "same")};
  });
  {
    Client c;
    c.http.SetHandleRedirects(true);
    c.http.Request().Username = "joe";
    c.http.Request().Password = "pw";
    c.http.Request().BasicAuthentication = true;
    c.http.Request().CustomHeaders().SetValue("Authorization", "Bearer token");
    c.http.Request().CustomHeaders().SetValue("Cookie", "sid=secret");
    c.http.Request().CustomHeaders().SetValue("Proxy-Authorization", "Basic cHJveHk6cHc=");
    c.http.Request().CustomHeaders().SetValue("X-Trace", "kept");
    EXPECT_EQ(c.http.Get(origin.URL("/near")), "same");
    EXPECT_EQ(c.http.Get(origin.URL("/away")), "other");
  }
  const auto mine = origin.Requests();
  ASSERT_EQ(mine.size(), 3u);
  // The same origin keeps every line.
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization", "X-Trace"})
    EXPECT_FALSE(mine[1].Header(name).empty()) << name;
  const auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"})
    EXPECT_FALSE(theirs[0].HasHeader(name)) << name;
  EXPECT_EQ(theirs[0].Header("X-Trace"), "kept");
}

// A Location is followed only to http and https; a network-path reference
// names another host; blanks are sent encoded.
TEST(HTTPClient, RedirectTargetsBySchemeNetworkPathAndBlanks) {
  Server other([](const Recorded&, int) { return Reply{Answer(200, "OK", "other")}; });
  struct Case {
    std::string Location;
    const char* WantError;  // a part of the message, or null: followed
    std::string WantLine;   // the followed request's line
    bool OnOther;           // followed to the other server
  } cases[] = {
      {"file:///etc/passwd", "'file'", "", false},
      {"ftp://127.0.0.1/x", "'ftp'", "", false},
      {"Gopher://127.0.0.1:70/1", "'Gopher'", "", false},
      {"javascript:alert(1)", "'javascript'", "", false},
      {"//127.0.0.1:" + std::to_string(other.Port()) + "/landing", nullptr, "GET /landing HTTP/1.1", true},
      {"/a b/c d?q=x y", nullptr, "GET /a%20b/c%20d?q=x%20y HTTP/1.1", false},
      {"HTTP://127.0.0.1:" + std::to_string(other.Port()) + "/up", nullptr, "GET /up HTTP/1.1", true},
  };
  for (const Case& k : cases) {
    Server origin([&](const Recorded& r, int AIndex) {
      if (AIndex == 0) return Reply{Answer(302, "Found", "", "Location: " + k.Location + "\r\n")};
      (void)r;
      return Reply{Answer(200, "OK", "same")};
    });
    const std::size_t before = other.Requests().size();
    Client c;
    c.http.SetHandleRedirects(true);
    if (k.WantError) {
      try {
        c.http.Get(origin.URL("/start"));
        ADD_FAILURE() << k.Location << ": followed";
      } catch (const EIdUnknownProtocol& e) {
        EXPECT_NE(std::string(e.Message()).find(k.WantError), std::string::npos) << e.Message();
      }
      EXPECT_EQ(origin.Requests().size(), 1u) << k.Location;
      EXPECT_EQ(other.Requests().size(), before) << k.Location;
      continue;
    }
    EXPECT_EQ(c.http.Get(origin.URL("/start")), k.OnOther ? "other" : "same") << k.Location;
    const auto reqs = k.OnOther ? other.Requests() : origin.Requests();
    ASSERT_FALSE(reqs.empty()) << k.Location;
    EXPECT_EQ(reqs.back().RequestLine(), k.WantLine) << k.Location;
  }
}

// --- authentication

TEST(HTTPClient, BasicChallengeAnsweredInProcessGoesToTheURLThatAsked) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/start") != std::string::npos)
      return Reply{Answer(302, "Found", "", "Location: /guarded\r\n")};
    if (r.Header("Authorization") == "Basic am9lOnB3") return Reply{Answer(200, "OK", "welcome")};
    return Reply{Answer(401, "Unauthorized", "who?", "WWW-Authenticate: Basic realm=\"r\"\r\n")};
  });
  Client c;
  c.http.SetHandleRedirects(true);
  auto opts = c.http.HTTPOptions();
  opts.Include(TIdHTTPOption::hoInProcessAuth);
  c.http.SetHTTPOptions(opts);
  c.http.Request().Username = "joe";
  c.http.Request().Password = "pw";
  EXPECT_EQ(c.http.Get(server.URL("/start")), "welcome");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].RequestLine(), "GET /guarded HTTP/1.1");
}

TEST(HTTPClient, ChallengesEndAfterTheRetryLimitOrWithoutAScheme) {
  Server server([](const Recorded& r, int) {
    const std::string scheme = r.RequestLine().find("/odd") != std::string::npos ? "Odd x=1" : "Basic realm=\"r\"";
    return Reply{Answer(401, "Unauthorized", "no", "WWW-Authenticate: " + scheme + "\r\n")};
  });
  Client c;
  auto opts = c.http.HTTPOptions();
  opts.Include(TIdHTTPOption::hoInProcessAuth);
  c.http.SetHTTPOptions(opts);
  c.http.Request().Username = "joe";
  c.http.Request().Password = "wrong";
  try {
    c.http.Get(server.URL("/basic"));
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 401);
  }
  EXPECT_EQ(server.Requests().size(), 4u);  // the first try and three answers
  Client fresh;
  fresh.http.SetHTTPOptions(opts);
  try {
    fresh.http.Get(server.URL("/odd"));
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 401);
  }
  EXPECT_EQ(fresh.http.AuthRetries(), 1);
}

// --- cookies

TEST(HTTPClient, CookiesAreStoredAndSentBack) {
  Server server([](const Recorded& r, int) {
    if (r.RequestLine().find("/set") != std::string::npos)
      return Reply{Answer(200, "OK", "", "Set-Cookie: sid=abc; Path=/\r\nSet-Cookie: other=1; Path=/x\r\n")};
    return Reply{Answer(200, "OK", r.Header("Cookie"))};
  });
  Client c;
  c.http.Get(server.URL("/set"));
  EXPECT_EQ(c.http.Get(server.URL("/echo")), "sid=abc");
  c.http.SetAllowCookies(false);
  EXPECT_EQ(c.http.Get(server.URL("/echo")), "");
}

}  // namespace

// --- proxies, with the scripted server as the proxy

namespace {

void UseProxy(TIdHTTP& AHTTP, const Server& AProxy, bool ATunnel) {
  AHTTP.ProxyParams().ProxyServer = "127.0.0.1";
  AHTTP.ProxyParams().ProxyPort = AProxy.Port();
  AHTTP.ProxyParams().ProxyUsername = "pu";
  AHTTP.ProxyParams().ProxyPassword = "pp";
  AHTTP.ProxyParams().BasicAuthentication = true;
  if (ATunnel) {
    auto opts = AHTTP.HTTPOptions();
    opts.Include(TIdHTTPOption::hoNonSSLProxyUseConnectVerb);
    AHTTP.SetHTTPOptions(opts);
  }
}

}  // namespace

TEST(HTTPClientProxy, PlainRequestsUseTheAbsoluteFormAndCarryProxyCredentials) {
  Server proxy([](const Recorded&, int) { return Reply{Answer(200, "OK", "via proxy")}; });
  Client c;
  UseProxy(c.http, proxy, false);
  EXPECT_EQ(c.http.Get("http://origin.test:8080/a?b=1"), "via proxy");
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RequestLine(), "GET http://origin.test:8080/a?b=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Host"), "origin.test:8080");
  EXPECT_EQ(reqs[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
}

TEST(HTTPClientProxy, TunnelledRequestsKeepProxyCredentialsOnTheConnectOnly) {
  Server proxy([](const Recorded& r, int) {
    if (r.RequestLine().rfind("CONNECT ", 0) == 0)
      return Reply{"HTTP/1.1 200 Connection established\r\nSet-Cookie: proxy=1\r\n\r\n"};
    return Reply{Answer(200, "OK", "through the tunnel")};
  });
  Client c;
  UseProxy(c.http, proxy, true);
  EXPECT_EQ(c.http.Get("http://origin.test/x"), "through the tunnel");
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].RequestLine(), "CONNECT origin.test:80 HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
  EXPECT_FALSE(reqs[1].HasHeader("Proxy-Authorization"));
  EXPECT_EQ(c.http.CookieManager()->CookieCollection().GetCookieIndex("proxy"), -1);
}

TEST(HTTPClientProxy, ARefusedTunnelFailsAndNothingGoesThroughIt) {
  struct Case {
    const char* Name;
    std::string Answer;
  } cases[] = {
      {"forbidden", Answer(403, "Forbidden", "not there")},
      {"redirect", Answer(302, "Found", "", "Location: http://elsewhere/\r\n")},
      {"proxy login refused", Answer(407, "Proxy Authentication Required", "", "Proxy-Authenticate: Odd x=1\r\n")},
  };
  for (const Case& k : cases) {
    Server proxy([&](const Recorded&, int) { return Reply{k.Answer}; });
    Client c;
    UseProxy(c.http, proxy, true);
    c.http.SetHandleRedirects(true);
    auto opts = c.http.HTTPOptions();
    opts.Include(TIdHTTPOption::hoNoProtocolErrorException);
    c.http.SetHTTPOptions(opts);
    EXPECT_THROW(c.http.Get("http://origin.test/x"), EIdHTTPProtocolException) << k.Name;
    // Only CONNECTs: a login the proxy keeps refusing is retried within
    // MaxAuthRetries.
    const auto reqs = proxy.Requests();
    EXPECT_LE(reqs.size(), 1u + 3u) << k.Name;
    for (const Recorded& r : reqs) EXPECT_EQ(r.RequestLine().rfind("CONNECT ", 0), 0u) << k.Name;
    EXPECT_FALSE(c.http.Connected()) << k.Name;
  }
}
