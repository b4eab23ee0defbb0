/*
 * Carries unary calls over HTTP/1.1 on Boost.Beast, in plaintext or TLS. A Connection reads one
 * request, Route checks it and hands it to the dispatch as an HttpExchange, which decodes the
 * body, encodes the reply and passes it back through Send. The next read starts only after the
 * reply is written, so the parser, the reply and the keep-alive flag serve one request at a time.
 * Pending handlers and the exchange share ownership of the connection, which ends when the last of
 * them is gone. Refusals and failed calls use the same JSON error form.
 */
#include "host/triple_http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/text.h"
#include "host/dispatch.h"
#include "host/failure_status.h"
#include "host/service_base.h"

namespace artshow::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kProtoType = "application/proto";
constexpr std::string_view kProtocolVersion = "1.0.0";
// Longer headers end the read with an error other than body_limit, so OnRead closes the connection
// without a reply.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::chrono::seconds kDrainTime{5};

enum class Encoding { kJson, kProto };

// The encoding a Content-Type names ("application/json; charset=utf-8"
// included), or none.
std::optional<Encoding> EncodingOf(std::string_view content_type) {
  // Without a ';' find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, lowered and matched as JSON.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  const std::string trimmed = AsciiLower(media);
  if (trimmed == kJsonType) return Encoding::kJson;
  if (trimmed == kProtoType) return Encoding::kProto;
  return std::nullopt;
}

// Headers that belong to HTTP/1.1 itself or to this access and are neither
// attachments to echo nor metadata of the call.
bool IsHttpOnlyHeader(std::string_view key) {
  // The keys are in lower case because ReadMetadata lowers a name before asking; an entry with
  // capitals would not match.
  static constexpr std::array<std::string_view, 7> kKeys = {
      "accept", "expect", "origin", "referer", "tri-service-timeout", "tri-protocol-version", "cache-control",
  };
  return std::ranges::find(kKeys, key) != kKeys.end();
}

// The body encodings a request may come in (Content-Encoding): none or gzip,
// which the framework's clients use for larger bodies.
enum class BodyCoding { kIdentity, kGzip };

// A request without the header gives an empty value and counts as identity. The whole value is
// compared, so a list such as "gzip, identity" is refused.
std::optional<BodyCoding> BodyCodingOf(std::string_view content_encoding) {
  const std::string coding = AsciiLower(content_encoding);
  if (coding.empty() || coding == "identity") return BodyCoding::kIdentity;
  if (coding == "gzip") return BodyCoding::kGzip;
  return std::nullopt;
}

// `body` inflated, refused beyond `limit` bytes (a small body may stand for a
// huge one).
std::expected<std::string, grpc::Status> Gunzip(std::string_view body, std::size_t limit) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; data in the zlib
  // format is an error.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(FailureStatus(grpc::StatusCode::INTERNAL, "cannot start decompressing the request"));
  }
  std::string out;
  std::array<char, 16 * 1024> chunk;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  int result = Z_OK;
  // Inflates one chunk of 16384 bytes at a time and checks the total after each, so the output
  // passes the limit by at most one chunk. With a limit of 20000, the first full chunk is kept and
  // the second, making 32768, ends the loop.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // Any value but Z_OK would do: it only stops the loop, and the size test below chooses the
    // message.
    if (out.size() > limit) result = Z_MEM_ERROR;
    // Without input left inflate can make no progress. The result stays Z_BUF_ERROR, so a
    // truncated or empty body is refused below as invalid gzip.
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // the body ends inside the stream
  }
  inflateEnd(&stream);
  // Tested before the stream's end, because the result set for an oversized body would otherwise
  // be reported as invalid gzip.
  if (out.size() > limit) {
    return std::unexpected(
        FailureStatus(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "decompressed request exceeds " + std::to_string(limit) + " bytes (max-server-recv-msg-size)"));
  }
  if (result != Z_STREAM_END) {
    return std::unexpected(FailureStatus(grpc::StatusCode::INVALID_ARGUMENT, "request body is not valid gzip data"));
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

// Finds message types compiled into the program; null for a name the generated pool does not know.
// The factory owns the prototype, so callers make their own message from it with New.
const google::protobuf::Message* Prototype(std::string_view full_name) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  return type == nullptr ? nullptr : google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
}

// What a call needs of the connection that carries it.
class Replies {
 public:
  virtual ~Replies() = default;
  // Sends `reply` from any thread; the connection reads on once it is written.
  virtual void Send(http::response<http::string_body> reply) = 0;
  // The reply of a call that failed with `status`.
  virtual http::response<http::string_body> FailureReply(const grpc::Status& status) const = 0;
};

// One call: the request as it arrived, and the way back to its connection.
class HttpExchange final : public Exchange {
 public:
  HttpExchange(std::shared_ptr<Replies> connection, http::request<http::string_body> request, Encoding encoding,
               BodyCoding coding, std::size_t max_request_bytes, std::chrono::system_clock::time_point deadline)
      : connection_(std::move(connection)),
        request_(std::move(request)),
        encoding_(encoding),
        coding_(coding),
        max_request_bytes_(max_request_bytes),
        deadline_(deadline) {}

  // No read is pending while a call runs, so a client that hangs up is not noticed before the
  // reply is written.
  bool Cancelled() override { return false; }
  // The maximum time_point stands for a caller that set no timeout.
  std::chrono::system_clock::time_point CallerDeadline() override { return deadline_; }
  // Names are lowered, since HTTP header names ignore case, and both parts are copied, so the
  // attachments do not depend on the request.
  void ReadMetadata(CallContext& call) override {
    for (const auto& field : request_) {
      std::string key = AsciiLower(std::string_view(field.name_string().data(), field.name_string().size()));
      if (IsHttpOnlyHeader(key)) continue;
      call.attachments.emplace(std::move(key), std::string(field.value().data(), field.value().size()));
    }
  }
  std::expected<std::string_view, grpc::Status> Payload(const MethodEntry& method) override;
  void Reply(const MethodEntry& method, std::string reply, const CallContext& call) override;
  void Fail(const grpc::Status& status) override;

 private:
  // Keeps the connection alive during the call, when no read or write is pending to hold it.
  std::shared_ptr<Replies> connection_;
  http::request<http::string_body> request_;
  Encoding encoding_;
  BodyCoding coding_;
  // Caps the inflated size; the parser's body limit has seen only the compressed bytes.
  std::size_t max_request_bytes_;
  std::chrono::system_clock::time_point deadline_;
  // Payload returns a view that may point into this string, decoded_ or request_, so it is valid
  // only while the exchange lives and these are unchanged.
  std::string inflated_;  // a gzip body decompressed
  std::string decoded_;   // a JSON request in the binary encoding
};

// One HTTP/1.1 connection, in plaintext or TLS: a request, its reply, the
// next request.
template <class Stream>
class Connection final : public Replies, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(tcp::socket socket, const TripleHttp& access, ConnectionLimit::Lease lease)
      : stream_(std::move(socket)), access_(access), lease_(std::move(lease)) {}
  // Building stream_ dereferences tls_, so tls_ has to stay declared before it.
  Connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, const TripleHttp& access,
             ConnectionLimit::Lease lease)
      : tls_(std::move(tls)), stream_(std::move(socket), *tls_), access_(access), lease_(std::move(lease)) {}

  // Reads the first request, after the TLS handshake on a TLS stream.
  void Start() {
    // Decided at compile time, because a plain tcp_stream has no async_handshake and the branch
    // would not compile for it.
    if constexpr (kTls) {
      // A handshake costs this listener's one thread real work: one that
      // stalls half-way is not waited for long.
      beast::get_lowest_layer(stream_).expires_after(access_.limits().tls_handshake_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        // Starting nothing more drops the last reference, which destroys the connection, closes
        // the socket and gives up the lease.
        if (ec) return;  // refused during the handshake (no or a wrong client certificate)
        self->Read();
      });
    } else {
      Read();
    }
  }

  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void Read() {
    // A Beast parser handles one message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(access_.limits().max_request_bytes);
    parser_->header_limit(kMaxHeaderBytes);
    // One deadline covers the whole read, waiting included, and arriving bytes do not extend it.
    // With the default 60 seconds, a request that begins after 50 has 10 left to arrive in full.
    beast::get_lowest_layer(stream_).expires_after(access_.limits().idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // The dispatch may finish on another thread. Posting to the stream's executor keeps reply_ and
  // the stream in the hands of that executor; the lambda is mutable so that the reply can be moved
  // out of it.
  void Send(http::response<http::string_body> reply) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), reply = std::move(reply)]() mutable {
      self->Write(std::move(reply));
    });
  }

  // May run on the thread that finished the call. It reads keep_alive_, which OnRead sets before
  // the call starts and nothing changes until the next read. The 11 means HTTP/1.1.
  http::response<http::string_body> FailureReply(const grpc::Status& status) const override {
    http::response<http::string_body> reply(static_cast<http::status>(HttpStatusOf(status.error_code())), 11);
    reply.set(http::field::content_type, std::string(kJsonType));
    reply.body() = ErrorBody(status);
    reply.keep_alive(keep_alive_);
    return reply;
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The request is not read to its end: answer, then close.
      keep_alive_ = false;
      // Names 413 itself, since HttpStatusOf would give 429 for this code.
      return Refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "request body exceeds " + std::to_string(access_.limits().max_request_bytes) +
                        " bytes (max-server-recv-msg-size)",
                    http::status::payload_too_large);
    }
    if (ec) {
      Close();  // end of stream, idle timeout or a request that is not HTTP
      return;
    }
    // The idle deadline must not run on during the call, whose length is the dispatch's affair;
    // Write sets a new one.
    beast::get_lowest_layer(stream_).expires_never();
    http::request<http::string_body> request = parser_->release();
    // Taken now because the request moves on into the exchange, while Write needs the answer
    // later.
    keep_alive_ = request.keep_alive();
    Route(std::move(request));
  }

  // Answers the request with a refusal: `code` and `text`, under the HTTP
  // status of the code unless `as` names another.
  void Refuse(grpc::StatusCode code, const std::string& text, std::optional<http::status> as = std::nullopt) {
    // With no `as`, UNIMPLEMENTED goes out as 404; a wrong content type passes 415, and the body
    // still carries the gRPC code. The reply is written directly, without Send, because the
    // callers already run in a read handler.
    auto reply = FailureReply(FailureStatus(code, text));
    if (as) reply.result(*as);
    // HTTP requires a 405 reply to list the allowed methods. An empty `as` compares unequal, so no
    // check for a value is needed.
    if (as == http::status::method_not_allowed) reply.set(http::field::allow, "POST");
    Write(std::move(reply));
  }

  // The first check that fails answers the request and the later ones are skipped. The string
  // views point into `request`, so it may be moved only after their last use.
  void Route(http::request<http::string_body> request) {
    const std::string_view target(request.target().data(), request.target().size());
    // "/A/B?x=1" becomes "A/B", giving service "A" and method "B". Only the first slash splits, so
    // "/A/B/C" asks for method "B/C"; without a slash the method name is empty.
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view service = path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (service != kInterfaceName) {
      return Refuse(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + std::string(service));
    }
    const MethodEntry* method = FindMethod(name);
    if (method == nullptr) {
      return Refuse(grpc::StatusCode::UNIMPLEMENTED,
                    "unknown method " + std::string(name) + " for service " + std::string(service));
    }
    if (request.method() != http::verb::post) {
      return Refuse(grpc::StatusCode::UNIMPLEMENTED,
                    "HTTP method " + std::string(request.method_string()) + " is not served; calls are POST",
                    http::status::method_not_allowed);
    }
    const auto content_type = request[http::field::content_type];
    const auto encoding = EncodingOf(std::string_view(content_type.data(), content_type.size()));
    if (!encoding) {
      return Refuse(
          grpc::StatusCode::INVALID_ARGUMENT,
          "unsupported content type \"" + std::string(content_type) + "\"; use application/json or application/proto",
          http::status::unsupported_media_type);
    }
    const auto content_encoding = request[http::field::content_encoding];
    const auto coding = BodyCodingOf(std::string_view(content_encoding.data(), content_encoding.size()));
    if (!coding) {
      return Refuse(grpc::StatusCode::UNIMPLEMENTED,
                    "content encoding \"" + std::string(content_encoding) + "\" is not supported; use gzip or identity",
                    http::status::unsupported_media_type);
    }
    const auto version = request["tri-protocol-version"];
    // A request that names no version is accepted; the header is checked only when it is present.
    if (!version.empty() && std::string_view(version.data(), version.size()) != kProtocolVersion) {
      return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "unsupported TRI-Protocol-Version \"" + std::string(version) +
                                                            "\"; this is " + std::string(kProtocolVersion));
    }
    auto deadline = std::chrono::system_clock::time_point::max();
    const auto timeout = request["tri-service-timeout"];
    if (!timeout.empty()) {
      long long ms = 0;
      // from_chars skips no blanks and stops at the first character that is not part of the
      // number. For "100ms" it reads 100 but `end` falls short of the value's end, so the request
      // is refused.
      const auto [end, error] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
      // A day bounds it, so that the deadline cannot overflow the clock.
      if (error != std::errc() || end != timeout.data() + timeout.size() || ms <= 0 || ms > 86'400'000) {
        return Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                      "TRI-Service-Timeout must be a number of milliseconds from 1 to 86400000, got \"" +
                          std::string(timeout) + "\"");
      }
      // Counted from the moment the request was fully read, so the time it spent on the way is not
      // deducted.
      deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    }
    // The exchange now belongs to the dispatch. This connection starts nothing more until Send is
    // called, so a call that ends without Reply or Fail would leave it idle.
    access_.dispatch().Run(
        *method, std::make_unique<HttpExchange>(this->shared_from_this(), std::move(request), *encoding, *coding,
                                                access_.limits().max_request_bytes, deadline));
  }

  void Write(http::response<http::string_body> reply) {
    // Kept in a member because async_write uses the message until its handler runs; a local would
    // be gone by then.
    reply_ = std::move(reply);
    reply_.keep_alive(keep_alive_);
    // Sets Content-Length from the body, so it has to come after the body is final. Without it the
    // client could not tell where the reply ends on a connection that stays open.
    reply_.prepare_payload();
    // A client that stops reading would otherwise keep the reply, and the
    // connection, for ever.
    beast::get_lowest_layer(stream_).expires_after(access_.limits().write_timeout);
    http::async_write(stream_, reply_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      // After a failed or timed-out write the stream is of no further use, even if the client
      // asked to keep it.
      if (ec || !self->keep_alive_) return self->Close();
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    // Closes only the sending side: the client sees the end of the replies while Drain can still
    // receive. An error is ignored, as the socket may be closed already, for instance after a
    // timeout.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
  }

  // What the client still sends after the reply (the rest of a refused body)
  // is read and dropped for a while: closing with unread input would reset
  // the connection, and the client could lose the reply.
  void Drain() {
    // The deadline is set on the first pass only, so draining lasts 5 seconds at most however
    // steadily the client sends.
    if (!draining_) {
      draining_ = true;
      beast::get_lowest_layer(stream_).expires_after(kDrainTime);
    }
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              // On end of stream, an error or the deadline no new read starts, and
                              // the connection is destroyed with its last reference.
                              if (!ec) self->Drain();
                            });
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Stream stream_;
  const TripleHttp& access_;
  ConnectionLimit::Lease lease_;  // counts this connection against its listener's limit
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> reply_;
  bool keep_alive_ = true;
  bool draining_ = false;
  std::array<char, 16 * 1024> scratch_;
};

// Brings the body to the binary message form, whichever way it was sent: gzip is undone first,
// then JSON is parsed and serialized again. Each failure comes back as a status and sends nothing
// itself.
std::expected<std::string_view, grpc::Status> HttpExchange::Payload(const MethodEntry& method) {
  std::string_view body = request_.body();
  if (coding_ == BodyCoding::kGzip) {
    auto inflated = Gunzip(body, max_request_bytes_);
    if (!inflated) return std::unexpected(inflated.error());
    inflated_ = std::move(*inflated);
    body = inflated_;
  }
  // A binary body is passed on as a view, without a copy and without being parsed here.
  if (encoding_ == Encoding::kProto) return body;
  // The parser's complaints quote the text: only text is let through.
  if (!IsUtf8(body)) {
    return std::unexpected(
        FailureStatus(grpc::StatusCode::INVALID_ARGUMENT,
                      "request is not a valid " + std::string(method.request_type) + ": the JSON body is not UTF-8"));
  }
  const google::protobuf::Message* prototype = Prototype(method.request_type);
  if (prototype == nullptr) {
    return std::unexpected(
        FailureStatus(grpc::StatusCode::INTERNAL, "no message type " + std::string(method.request_type)));
  }
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  // Parsing against the method's request type is what rejects wrong fields and values; the
  // parser's own message goes to the client.
  if (auto parsed = google::protobuf::util::JsonStringToMessage(body, message.get()); !parsed.ok()) {
    return std::unexpected(FailureStatus(
        grpc::StatusCode::INVALID_ARGUMENT,
        "request is not a valid " + std::string(method.request_type) + ": " + std::string(parsed.message())));
  }
  if (!message->SerializeToString(&decoded_)) {
    return std::unexpected(FailureStatus(grpc::StatusCode::INVALID_ARGUMENT,
                                         "request cannot be encoded as " + std::string(method.request_type)));
  }
  return std::string_view(decoded_);
}

// Takes the reply in binary form and converts it only if the request was JSON, so a client is
// answered in the encoding it used.
void HttpExchange::Reply(const MethodEntry& method, std::string reply, const CallContext& call) {
  http::response<http::string_body> response(http::status::ok, 11);
  if (encoding_ == Encoding::kJson) {
    const google::protobuf::Message* prototype = Prototype(method.reply_type);
    std::unique_ptr<google::protobuf::Message> message(prototype == nullptr ? nullptr : prototype->New());
    std::string json;
    // The null test comes first, so a reply type without a prototype ends in the same error and is
    // not dereferenced.
    if (!message || !message->ParseFromString(reply) ||
        !google::protobuf::util::MessageToJsonString(*message, &json).ok()) {
      // Returning here matters: the failure is the call's one response, and going on would send a
      // second.
      return Fail(FailureStatus(grpc::StatusCode::INTERNAL, "reply cannot be written as JSON"));
    }
    response.body() = std::move(json);
  } else {
    response.body() = std::move(reply);
  }
  response.set(http::field::content_type, std::string(encoding_ == Encoding::kJson ? kJsonType : kProtoType));
  for (const auto& [key, value] : call.attachments) response.insert(key, value);
  connection_->Send(std::move(response));
}

// The reply is built on the calling thread, and Send then passes it to the connection's executor.
void HttpExchange::Fail(const grpc::Status& status) { connection_->Send(connection_->FailureReply(status)); }

}  // namespace

// Several codes share a status: 408 is both CANCELLED and DEADLINE_EXCEEDED, 409 both
// ALREADY_EXISTS and ABORTED. The HTTP status alone does not identify the gRPC code, which is why
// ErrorBody carries it too.
int HttpStatusOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 200;
    case grpc::StatusCode::CANCELLED:
      return 408;
    case grpc::StatusCode::UNKNOWN:
      return 500;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return 408;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::ALREADY_EXISTS:
      return 409;
    case grpc::StatusCode::PERMISSION_DENIED:
      return 403;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case grpc::StatusCode::FAILED_PRECONDITION:
      return 412;
    case grpc::StatusCode::ABORTED:
      return 409;
    case grpc::StatusCode::OUT_OF_RANGE:
      return 400;
    case grpc::StatusCode::UNIMPLEMENTED:
      return 404;
    case grpc::StatusCode::INTERNAL:
      return 500;
    case grpc::StatusCode::UNAVAILABLE:
      return 503;
    case grpc::StatusCode::DATA_LOSS:
      return 500;
    case grpc::StatusCode::UNAUTHENTICATED:
      return 401;
    // A status code can hold a number outside the enumerators, and this still gives it a valid
    // HTTP status.
    default:
      return 500;
  }
}

// Code 5 with the message "no show" gives {"status":5,"message":"no show"}. The message is escaped
// because a quote in it would otherwise end the JSON string.
std::string ErrorBody(const grpc::Status& status) {
  return "{\"status\":" + std::to_string(static_cast<int>(status.error_code())) + ",\"message\":\"" +
         JsonEscape(status.error_message()) + "\"}";
}

// Start calls shared_from_this, so the connection must be owned by a shared_ptr from the outset.
// That pointer is gone when this returns, and the pending read keeps the object alive.
void TripleHttp::Serve(tcp::socket socket, ConnectionLimit::Lease lease) {
  std::make_shared<Connection<beast::tcp_stream>>(std::move(socket), *this, std::move(lease))->Start();
}

// The connection holds `tls` itself, so a context made later for new connections does not affect
// this one.
void TripleHttp::ServeTls(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, ConnectionLimit::Lease lease) {
  std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), std::move(tls), *this,
                                                                     std::move(lease))
      ->Start();
}

}  // namespace artshow::host
