// The server over real loopback sockets: wire format, keep-alive, bodies, limits, failures.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/client.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::helloHandler;
using testing_support::Response;
using testing_support::StderrCapture;
using testing_support::TestServer;

namespace {

const std::string dateLine = R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)";

std::regex greeting(const std::string& version, bool keepAlive, bool withBody = true) {
  return std::regex(version + R"( 200 OK\r\nServer: larch/0\.1\.0\r\n)" + dateLine +
                    (keepAlive ? R"(Keep-Alive: timeout=10\r\n)" : "") +
                    R"(Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 13\r\n\r\n)" +
                    (withBody ? "Hello, World!" : ""));
}

std::string get(const std::string& extraHeaders = "", const std::string& version = "HTTP/1.1") {
  return "GET / " + version + "\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

}  // namespace

TEST(HttpServer, AnswersHttp11WithTheExactWireFormatAndKeepsTheConnection) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send(get()));
  const Response first = client.readResponse();
  EXPECT_TRUE(std::regex_match(first.raw, greeting("HTTP/1.1", true))) << first.raw;

  ASSERT_TRUE(client.send("POST /any/path?q=1 HTTP/1.1\r\nHost: example.org:99\r\nX-Other: y\r\n\r\n"));
  const Response second = client.readResponse();
  EXPECT_TRUE(std::regex_match(second.raw, greeting("HTTP/1.1", true))) << second.raw;
}

TEST(HttpServer, DateIsTheTimeOfTheRequestNotOfTheIdleWait) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send(get()));
  client.readResponse();
  std::this_thread::sleep_for(2100ms);
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(client.send(get()));
  const Response r = client.readResponse();
  std::tm tm{};
  const std::string date = r.header("Date").value();
  ASSERT_TRUE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) << date;
  const auto answered = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(answered, std::chrono::time_point_cast<std::chrono::seconds>(sent) - 1s) << date;
}

struct PersistenceCase {
  const char* name;
  std::string request;
  std::string version;
  bool persistent;
};

class Persistence : public ::testing::TestWithParam<PersistenceCase> {};

TEST_P(Persistence, KeepAliveLineAndCloseFollowTheRequest) {
  const PersistenceCase& c = GetParam();
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send(c.request));
  const Response r = client.readResponse();
  EXPECT_TRUE(std::regex_match(r.raw, greeting(c.version, c.persistent))) << r.raw;
  EXPECT_FALSE(r.header("Connection").has_value());
  if (c.persistent) {
    ASSERT_TRUE(client.send(get()));
    EXPECT_EQ(client.readResponse().body, "Hello, World!");
  } else {
    EXPECT_TRUE(client.closedByServer());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Persistence,
    ::testing::Values(
        PersistenceCase{"http11Default", get(), "HTTP/1.1", true},
        PersistenceCase{"http11Close", get("Connection: close\r\n"), "HTTP/1.1", false},
        PersistenceCase{"http11KeepAliveWithOtherToken", get("Connection: keep-alive, Upgrade\r\n"), "HTTP/1.1", false},
        PersistenceCase{"http11KeepAliveAnyCase", get("Connection: KEEP-ALIVE\r\n"), "HTTP/1.1", true},
        PersistenceCase{"http10Default", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", false},
        PersistenceCase{"http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, HeadGetsTheHeadersWithoutBodyAndTheNextRequestIsReadCorrectly) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get()));
  const Response head = client.readResponse(true);
  EXPECT_TRUE(std::regex_match(head.raw, greeting("HTTP/1.1", true, false))) << head.raw;
  EXPECT_FALSE(head.header("Transfer-Encoding").has_value());
  const Response next = client.readResponse();
  EXPECT_TRUE(std::regex_match(next.raw, greeting("HTTP/1.1", true))) << next.raw;
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  std::vector<std::string> seen;
  TestServer server([&](larch::HTTPServerRequest& req, larch::HTTPServerResponse& res) {
    res.writeBody(std::string(req.requestURI), "");
  });
  Client client("127.0.0.1", server.port);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.readResponse().body, "/" + std::to_string(i));
}

TEST(HttpServer, UnreadBodiesAreDroppedSoTheNextRequestStartsAtTheRightByte) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  const std::string body(100, 'b');
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body + get()));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
  EXPECT_EQ(client.readResponse().body, "Hello, World!");

  // Chunked, with an extension and a trailer, then a body that arrives in pieces.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n"));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
  ASSERT_TRUE(client.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send("67890" + get()));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
}

TEST(HttpServer, ExpectContinueGetsTheInterimResponseOnHttp11Only) {
  TestServer server;
  {
    Client client("127.0.0.1", server.port);
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n"));
    const Response interim = client.readResponse();
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("body" + get()));
    EXPECT_EQ(client.readResponse().body, "Hello, World!");
    EXPECT_EQ(client.readResponse().body, "Hello, World!");
  }
  {
    Client client("127.0.0.1", server.port);
    ASSERT_TRUE(client.send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"));
    const Response r = client.readResponse();
    EXPECT_TRUE(std::regex_match(r.raw, greeting("HTTP/1.0", false))) << r.raw;
  }
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, GetsAnErrorResponseAndACloseAndTheServerGoesOn) {
  const RefusalCase& c = GetParam();
  int calls = 0;
  TestServer server([&](larch::HTTPServerRequest& req, larch::HTTPServerResponse& res) {
    ++calls;
    helloHandler(req, res);
  });
  {
    Client client("127.0.0.1", server.port);
    client.send(c.request);
    const Response r = client.readResponse();
    EXPECT_EQ(r.status(), c.status) << r.raw;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_EQ(calls, 0);
  Client next("127.0.0.1", server.port);
  ASSERT_TRUE(next.send(get()));
  EXPECT_EQ(next.readResponse().body, "Hello, World!");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    ::testing::Values(
        RefusalCase{"http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"headOver8192", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", 413},
        RefusalCase{"declaredBodyOverLimit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n", 400},
        RefusalCase{"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
        RefusalCase{"badHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        RefusalCase{"badContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        RefusalCase{"spaceInMethod", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"unsupportedVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, HeadAtTheLimitAndDeclaredBodyAtTheLimitAreServed) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: \r\n\r\n";
  head.insert(head.size() - 4, 8192 - head.size(), 'a');
  ASSERT_EQ(head.size(), 8192u);
  ASSERT_TRUE(client.send(head));
  EXPECT_EQ(client.readResponse().status(), 200);

  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n"));
  ASSERT_TRUE(client.send(std::string(2097152, 'z')));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
  ASSERT_TRUE(client.send(get()));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
}

TEST(HttpServer, HttpWithoutHostIsServedOnHttp10) {
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
}

TEST(HttpServer, ChunkedBodyOverTheLimitIsAnsweredThenLoggedAndClosed) {
  StderrCapture captured;
  TestServer server;
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  for (int i = 0; i < 3; ++i) {
    if (!client.send(chunk)) break;
  }
  EXPECT_EQ(client.readResponse().body, "Hello, World!");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_NE(captured.text().find("Failed to read the rest of the request body"), std::string::npos) << captured.text();
}

struct HandlerCase {
  const char* name;
  std::function<void(larch::HTTPServerResponse&)> handler;
  int status;
  std::string body;
};

class HandlerOutcome : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(HandlerOutcome, FailuresAndSilenceGetTheFrameworksAnswerAndACloseWhenNeeded) {
  const HandlerCase& c = GetParam();
  TestServer server([&](larch::HTTPServerRequest&, larch::HTTPServerResponse& res) { c.handler(res); });
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send(get()));
  const Response r = client.readResponse();
  EXPECT_EQ(r.status(), c.status) << r.raw;
  if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  EXPECT_TRUE(client.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerOutcome,
    ::testing::Values(
        HandlerCase{"throwsBeforeWriting", [](auto&) { throw std::runtime_error("boom"); }, 500, ""},
        HandlerCase{"throwsWithStatus", [](auto&) { throw larch::HTTPStatusException(403, "no"); }, 403, ""},
        HandlerCase{"writesNothing", [](auto&) {}, 404, ""},
        HandlerCase{"throwsAfterWriting",
                    [](auto& res) {
                      res.writeBody("done", "");
                      throw std::runtime_error("late");
                    },
                    200, "done"},
        HandlerCase{"writesTwice",
                    [](auto& res) {
                      res.writeBody("once", "");
                      res.writeBody("twice", "");
                    },
                    200, "once"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, WritingPastTheDeclaredLengthIsRefused) {
  std::string failure;
  TestServer server([&](larch::HTTPServerRequest&, larch::HTTPServerResponse& res) {
    res.writeBody("once", "");
    try {
      res.writeBody("twice", "");
    } catch (const larch::Exception& e) {
      failure = e.what();
    }
  });
  Client client("127.0.0.1", server.port);
  ASSERT_TRUE(client.send(get()));
  EXPECT_EQ(client.readResponse().body, "once");
  EXPECT_EQ(failure, "Writing past end of output stream.");
}

TEST(HttpServer, ContentTypeComesFromTheCallThenAnExistingHeaderThenTheDefault) {
  TestServer server([](larch::HTTPServerRequest& req, larch::HTTPServerResponse& res) {
    if (req.requestURI == "/given") {
      res.headers.set("Content-Type", "text/html");
      res.writeBody("x", "application/json");
    } else if (req.requestURI == "/existing") {
      res.headers.set("content-type", "text/html");
      res.writeBody("x", "");
    } else {
      res.writeBody("x", "");
    }
  });
  Client client("127.0.0.1", server.port);
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/given", "application/json"}, {"/existing", "text/html"}, {"/", "text/plain; charset=UTF-8"}}) {
    ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Response r = client.readResponse();
    EXPECT_EQ(r.header("Content-Type"), type) << path;
    EXPECT_EQ(r.header("Content-Length"), "1");
  }
}

TEST(HttpServer, AClientResetDisturbsNoOtherConnection) {
  TestServer server;
  Client steady("127.0.0.1", server.port);
  ASSERT_TRUE(steady.send(get()));
  steady.readResponse();
  for (int i = 0; i < 20; ++i) {
    Client rude("127.0.0.1", server.port);
    rude.send(get() + get());
    rude.reset();
  }
  {
    Client midBody("127.0.0.1", server.port);
    midBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
  }
  ASSERT_TRUE(steady.send(get()));
  EXPECT_EQ(steady.readResponse().body, "Hello, World!");
}

TEST(HttpServer, TwoClientsAtOnceGetTheirOwnAnswers) {
  TestServer server([](larch::HTTPServerRequest& req, larch::HTTPServerResponse& res) {
    res.writeBody(std::string(req.requestURI), "");
  });
  Client a("127.0.0.1", server.port);
  Client b("127.0.0.1", server.port);
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(b.readResponse().body, "/b");
  ASSERT_TRUE(a.send("\r\n"));
  EXPECT_EQ(a.readResponse().body, "/a");
}

TEST(HttpServer, IdleAndTrickledConnectionsTimeOut) {
  TestServer server(helloHandler, [](larch::HTTPServerSettings& s) { s.keepAliveTimeout = 1s; });
  {
    Client idle("127.0.0.1", server.port, 5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.closedByServer());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LE(waited, 3s);
  }
  {
    Client afterRequest("127.0.0.1", server.port, 5s);
    ASSERT_TRUE(afterRequest.send(get()));
    EXPECT_EQ(afterRequest.readResponse().header("Keep-Alive"), "timeout=1");
    EXPECT_TRUE(afterRequest.closedByServer());
  }
}

TEST(HttpServer, ErrorAnswersToHeadRequestsCarryNoBody) {
  TestServer server([](larch::HTTPServerRequest&, larch::HTTPServerResponse&) {});
  for (const std::string request : {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n"}) {
    Client client("127.0.0.1", server.port);
    ASSERT_TRUE(client.send(request));
    const Response r = client.readResponse(true);
    EXPECT_TRUE(r.status() == 404 || r.status() == 400) << r.raw;
    EXPECT_TRUE(r.header("Content-Length").has_value());
    EXPECT_TRUE(client.closedByServer()) << "bytes after the head of an answer to HEAD";
  }
}
