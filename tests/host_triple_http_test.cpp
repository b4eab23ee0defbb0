// Triple's HTTP/1.1 access on the service port: each kind of call through
// HTTP/1.1 (JSON and the binary message) answers as the same call through
// gRPC does, on the one port that also serves gRPC.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <string>

#include "dao/transaction.h"
#include "host/triple_http.h"
#include "rpc_show_fixture.h"

namespace artshow::test::show_rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Sends HTTP/1.1 requests to the service port and holds the replies against what gRPC answers.
// HttpClient writes one request and reads one reply at a time, and Post puts a method name under
// the service's path. Where a test compares the two protocols, it makes the gRPC call first and
// turns its reply or status into the expected body with Json or ErrorOf. Each test has one client
// on one connection that never reconnects, so a reply after which the server closed the connection
// would make the next Send throw.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  // Mutable because the tests keep replies const and look headers up with [], which inserts an
  // empty string for a missing name. Lookups are case-sensitive, so the name must be spelled as
  // the server sent it.
  mutable std::map<std::string, std::string> headers;
};

// A kept-alive HTTP/1.1 connection to the test server.
class HttpClient {
 public:
  explicit HttpClient(int port) : stream_(io_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  HttpReply Send(http::verb verb, const std::string& target, const std::string& content_type, const std::string& body,
                 const std::map<std::string, std::string>& headers = {}) {
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    // An empty type leaves the header out altogether, as the GET request needs.
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    // Set after the fixed headers, so an entry with the same name replaces them.
    for (const auto& [key, value] : headers) request.set(key, value);
    request.body() = body;
    request.keep_alive(true);
    // Derives Content-Length from the body, so it must come after the body is set.
    request.prepare_payload();
    stream_.expires_after(30s);
    http::write(stream_, request);
    // Local to one call, which is enough because requests are not pipelined: nothing of a next
    // reply can already be in it.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised above the parser's default, so that a large reply is not taken for an error.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream_, buffer, parser);
    const auto& response = parser.get();
    HttpReply reply;
    reply.headers = {};
    reply.status = response.result_int();
    reply.content_type = std::string(response[http::field::content_type]);
    reply.body = response.body();
    // A header sent more than once keeps its last value here.
    for (const auto& field : response) reply.headers[std::string(field.name_string())] = std::string(field.value());
    return reply;
  }

  HttpReply Post(const std::string& method, const std::string& body, const std::string& content_type = "application/json",
                 const std::map<std::string, std::string>& headers = {}) {
    return Send(http::verb::post, "/ArtShow.ArtShow/" + method, content_type, body, headers);
  }

 private:
  // Must stay declared before stream_, which is constructed from it.
  asio::io_context io_;
  beast::tcp_stream stream_;
};

// Uses the default print options. The tests compare this text with the reply byte for byte, so the
// server's JSON has to be printed the same way.
std::string Json(const google::protobuf::Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

// The failure body a gRPC status becomes.
std::string ErrorOf(const grpc::Status& status) { return host::ErrorBody(status); }

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the stream's settings, so it is asked for after the init. With that much
  // room a single deflate call can finish, which the check for Z_STREAM_END relies on.
  std::string out(deflateBound(&stream, text.size()), '\0');
  // zlib declares its input pointer non-const but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class TripleHttpRpc : public ShowRpcTest {
 protected:
  // A stored package of one artwork; its ShowUID.
  static std::string PackageNamed(const std::string& name) {
    auto req = NewShow(name);
    AddArtwork(req, name + "-a", 2);
    return Create(req);
  }

  // Connects while the fixture is being constructed, before SetUp runs, so the server must already
  // be listening by then. gtest makes a new fixture for each test, so no connection is shared
  // between tests.
  HttpClient client{port()};
};

TEST_F(TripleHttpRpc, AReadAndAWriteAnswerAsThroughGrpc) {
  const std::string uid = PackageNamed("http-read");

  ::ArtShow::ShowStatusReq status_req;
  status_req.add_showuid(uid);
  const auto grpc_reply = Call(&Stub::QueryShowStatus, status_req);
  ASSERT_TRUE(grpc_reply.status.ok());

  const auto json = client.Post("QueryShowStatus", "{\"show_uid\":[\"" + uid + "\"]}", "application/json",
                                {{"TRI-Service-Version", "1.0.0"}, {"x-trace", "t-1"}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body, Json(grpc_reply.res));
  EXPECT_EQ(json.headers["x-trace"], "t-1") << "attachments come back as gRPC trailers do";

  const auto proto = client.Post("QueryShowStatus", status_req.SerializeAsString(), "application/proto");
  EXPECT_EQ(proto.status, 200);
  EXPECT_EQ(proto.content_type, "application/proto");
  // Compared as raw bytes, with no JSON in between.
  EXPECT_EQ(proto.body, grpc_reply.res.SerializeAsString());

  // A write through JSON stores what the same request through gRPC stores.
  std::string body;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(NewShow("http-write"), &body).ok());
  const auto created = client.Post("CreateShow", body);
  ASSERT_EQ(created.status, 200) << created.body;
  ::ArtShow::SaveShowRes res;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(created.body, &res).ok());
  // Looks the package up in the store, so a reply with an invented UID would not pass.
  ASSERT_TRUE(Package(res.showuid()).has_value());
  EXPECT_EQ(Package(res.showuid())->ShowName, "http-write");
}

TEST_F(TripleHttpRpc, FailuresTakeTheProtocolsErrorForm) {
  const std::string uid = PackageNamed("http-fail");
  const std::string stored = Artworks(uid).front().ArtworkPriceUID;

  // What gRPC answers for the same requests.
  ::ArtShow::SaveShowReq twice;
  // The same stored artwork listed twice in one update, which is refused as INVALID_ARGUMENT.
  twice.set_showuid(uid);
  twice.add_artwork()->set_artworkpriceuid(stored);
  twice.add_artwork()->set_artworkpriceuid(stored);
  const auto invalid = Call(&Stub::UpdateShow, twice);
  ASSERT_EQ(invalid.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  ::ArtShow::ShowDetailReq missing;
  missing.add_showuid("no-such-package");
  // The status is not asserted, since either outcome is accepted: the end of the test compares
  // HTTP with whichever one gRPC gave.
  const auto business = Call(&Stub::ShowDetail, missing);

  struct Case {
    std::string name;
    std::string method;
    std::string content_type;
    std::string body;
    int http_status;
    std::string error;  // the whole body
  };
  // Two kinds of number meet here: `http_status` is the HTTP code, while "status" inside a body is
  // the gRPC code, 3 for INVALID_ARGUMENT and 12 for UNIMPLEMENTED.
  const std::vector<Case> cases = {
      {"invalid argument", "UpdateShow", "application/json", Json(twice), 400, ErrorOf(invalid.status)},
      {"invalid argument, binary", "UpdateShow", "application/proto", twice.SerializeAsString(), 400,
       ErrorOf(invalid.status)},
      {"unknown method", "NoSuchMethod", "application/json", "{}", 404,
       R"({"status":12,"message":"unknown method NoSuchMethod for service ArtShow.ArtShow"})"},
      {"wrong content type", "QueryShowStatus", "text/plain", "{}", 415,
       R"({"status":3,"message":"unsupported content type \"text/plain\"; use application/json or application/proto"})"},
      {"malformed JSON", "QueryShowStatus", "application/json", "{\"show_uid\": [", 400, ""},
      {"unknown JSON field", "QueryShowStatus", "application/json", "{\"nope\": 1}", 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = client.Post(c.method, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.http_status) << c.name << ": " << reply.body;
    // Failures come as JSON even when the request was binary.
    EXPECT_EQ(reply.content_type, "application/json") << c.name;
    // An empty `error` marks the cases whose message ends in the JSON parser's own words; only the
    // fixed beginning is checked for them.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, c.error) << c.name;
    } else {
      EXPECT_TRUE(reply.body.starts_with(R"({"status":3,"message":"request is not a valid ArtShow.ShowStatusReq: )"))
          << c.name << ": " << reply.body;
    }
  }

  // The business failure: whatever gRPC answers, HTTP answers the same.
  const auto reply = client.Post("ShowDetail", Json(missing));
  if (business.status.ok()) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Json(business.res));
  } else {
    EXPECT_EQ(reply.status, host::HttpStatusOf(business.status.error_code()));
    EXPECT_EQ(reply.body, ErrorOf(business.status));
  }
  // Nothing was written by the refused update.
  EXPECT_EQ(Package(uid)->ShowName, "http-fail");
}

TEST_F(TripleHttpRpc, TheTimeoutHeaderIsTheCallsBudget) {
  const std::string uid = PackageNamed("http-held");
  ::ArtShow::SaveShowReq update;
  update.set_showuid(uid);
  update.set_showname("renamed");
  auto tx = dao::BeginTransaction(SharedTestPool());
  ASSERT_TRUE(tx.has_value());
  // FOR UPDATE locks the package's row until this transaction ends, so the update sent below has
  // to wait for it.
  ASSERT_TRUE((*tx)->Query("SELECT id FROM art_show WHERE show_uid = ? FOR UPDATE", {uid}).has_value());

  const auto started = std::chrono::steady_clock::now();
  const auto reply = client.Post("UpdateShow", Json(update), "application/json", {{"TRI-Service-Timeout", "600"}});
  // The lock is released only after the reply, so the call can end only through its own budget of
  // 600 ms. The bound leaves 900 ms for a slow machine.
  EXPECT_LE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(reply.status, 408) << reply.body;
  // 4 is gRPC's DEADLINE_EXCEEDED, which HTTP shows as 408.
  EXPECT_TRUE(reply.body.starts_with(R"({"status":4,)")) << reply.body;
  (void)(*tx)->Rollback();
  // Read after the lock is gone: the update that ran out of time has not gone through.
  EXPECT_EQ(Package(uid)->ShowName, "http-held");

  // A timeout that is not a number is refused rather than ignored.
  const auto bad = client.Post("UpdateShow", Json(update), "application/json", {{"TRI-Service-Timeout", "soon"}});
  EXPECT_EQ(bad.status, 400);
  const auto version = client.Post("QueryShowStatus", "{}", "application/json", {{"TRI-Protocol-Version", "9.9"}});
  EXPECT_EQ(version.status, 400);
}

TEST_F(TripleHttpRpc, OneConnectionServesRequestsInTurnAndRefusesWhatItDoesNotServe) {
  for (int i = 0; i < 5; ++i) {
    const auto reply = client.Post("QueryShowStatus", "{\"show_uid\":[\"none-" + std::to_string(i) + "\"]}");
    EXPECT_EQ(reply.status, 200) << i << ": " << reply.body;
  }
  const auto get = client.Send(http::verb::get, "/ArtShow.ArtShow/QueryShowStatus", "", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers["Allow"], "POST");
  // The client sends the dots as they are, so the server sees them in the path and answers as for
  // an unknown target.
  const auto other = client.Post("../etc/passwd", "{}");
  EXPECT_EQ(other.status, 404);
  const auto service = client.Send(http::verb::post, "/Other.Service/Call", "application/json", "{}");
  EXPECT_EQ(service.status, 404);
  EXPECT_EQ(service.body, R"({"status":12,"message":"unknown service Other.Service"})");
  // Still the same connection, still answering.
  EXPECT_EQ(client.Post("QueryShowStatus", "{\"show_uid\":[\"none\"]}").status, 200);
}

TEST_F(TripleHttpRpc, GzipBodiesAreReadAndOtherEncodingsRefused) {
  const std::string json = "{\"show_uid\":[\"none-1\",\"none-2\"]}";
  const auto plain = client.Post("QueryShowStatus", json);
  const auto zipped = client.Post("QueryShowStatus", Gzip(json), "application/json", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(zipped.status, 200) << zipped.body;
  EXPECT_EQ(zipped.body, plain.body);

  // The body is plain JSON, so the header alone causes the refusal.
  const auto brotli = client.Post("QueryShowStatus", json, "application/json", {{"Content-Encoding", "br"}});
  EXPECT_EQ(brotli.status, 415);
  EXPECT_EQ(brotli.body, R"({"status":12,"message":"content encoding \"br\" is not supported; use gzip or identity"})");
  const auto broken = client.Post("QueryShowStatus", "not gzip", "application/json", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(broken.status, 400) << broken.body;
  // A small body that inflates beyond the receive limit.
  const auto bomb = client.Post("QueryShowStatus", Gzip(std::string(5 * 1024 * 1024, ' ')), "application/json",
                                {{"Content-Encoding", "gzip"}});
  // 5 MiB of spaces is 5242880 bytes, over the limit of 4194304, yet only a few kilobytes when
  // compressed. The size sent is therefore not what stops it, and the answer is 429 instead of the
  // 413 for a body too long as sent.
  EXPECT_EQ(bomb.status, 429) << bomb.body;
  EXPECT_TRUE(bomb.body.starts_with(R"({"status":8,"message":"decompressed request exceeds 4194304 bytes)")) << bomb.body;
  // The byte 0xff does not occur in valid UTF-8.
  const auto binary = client.Post("QueryShowStatus", std::string("{\"show_uid\":[\"\xff\"]}"));
  EXPECT_EQ(binary.status, 400);
  EXPECT_EQ(binary.body, R"({"status":3,"message":"request is not a valid ArtShow.ShowStatusReq: the JSON body is not UTF-8"})");
}

TEST_F(TripleHttpRpc, ABodyBeyondTheReceiveLimitIsRefused) {
  // 4194305 bytes, one more than the limit.
  const std::string huge(4 * 1024 * 1024 + 1, ' ');
  const auto reply = client.Post("QueryShowStatus", huge);
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(reply.body.starts_with(R"({"status":8,"message":"request body exceeds 4194304 bytes)")) << reply.body;
  // gRPC on the same port is untouched.
  ::ArtShow::ShowStatusReq req;
  req.add_showuid("none");
  EXPECT_TRUE(Call(&Stub::QueryShowStatus, req).status.ok());
}

}  // namespace
}  // namespace artshow::test::show_rpc
