// The RPC host through a real gRPC client: dispatch of every method, the
// failure statuses with their DebugInfo detail, decoding, metadata,
// concurrency and server reflection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "host/metrics.h"
#include "support/test_server.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;
using host::CallContext;
using test::CallRaw;
using test::StartTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Drives the paths of the host by the request's ShowName.
class ScriptedProvider : public host::ArtShowServiceBase {
 public:
  // Records the call, then picks the outcome by name: an error value, one of two throws, a delay,
  // or a delayed error of unknown outcome. Any other name, and "sleep" once it wakes, gets a
  // normal reply. Calls may overlap, so the counters are atomic and the copies of the last call
  // are written under mu.
  Result<::ArtShow::SaveShowRes> CreateShow(const CallContext& context, ::ArtShow::SaveShowReq& request) override {
    ++calls;
    const int now = ++in_flight;
    // Raises the peak to now unless another call has stored a higher one. A failed exchange
    // reloads peak: with now = 3 and peak = 2, if another thread stores 4 first, peak becomes 4
    // and the loop ends without lowering it.
    for (int peak = peak_in_flight.load(); now > peak && !peak_in_flight.compare_exchange_weak(peak, now);) {
    }
    // The destructor lowers the count on every way out, the throws included; otherwise a failed
    // call would count as in flight forever.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{in_flight};
    {
      // The lock covers only the copies and is released before the sleeps below. Holding it longer
      // would make overlapping calls run one after another and break the concurrency test.
      std::lock_guard lock(mu);
      last_request = request;
      last_attachments = context.attachments;
      // Taken before any sleep, so it shows the budget the host granted rather than what the
      // operation left of it.
      last_budget = context.deadline - std::chrono::steady_clock::now();
    }
    const std::string& name = request.showname();
    if (name == "fail") return Fail("查询失败");
    if (name == "throw") throw std::runtime_error("boom");
    // An int has no what() text, so the test for this path looks only for the method's name in the
    // status message.
    if (name == "throw-int") throw 42;
    if (name == "sleep") std::this_thread::sleep_for(500ms);
    if (name == "unanswered-commit") {
      // Outlasts the 200 ms budget of the test that uses this name, so the error is returned after
      // the budget is spent.
      std::this_thread::sleep_for(400ms);
      Error unknown("the database did not answer the COMMIT");
      // Marks a write that may or may not have taken effect. The budget test expects this error's
      // own text to reach the caller even though time has run out.
      unknown.outcome_unknown = true;
      return Fail(std::move(unknown));
    }
    ::ArtShow::SaveShowRes reply;
    reply.set_msg("创建成功");
    reply.set_showuid("uid-" + name);
    return reply;
  }

  // Lists the statuses it was asked for, to show how IsShow decoded.
  Result<::ArtShow::ShowListRes> ShowList(const CallContext&, ::ArtShow::ShowListReq& request) override {
    ::ArtShow::ShowListRes reply;
    // Adds one entry per decoded status, in order, and the page number goes back as the total, so
    // a test can read the decoded request from the reply.
    for (int status : request.isshow()) reply.add_data()->set_isshow(status);
    reply.set_total(request.page());
    return reply;
  }

  // A reply that cannot be encoded: its text is not UTF-8.
  Result<::ArtShow::CommonRes> DelShow(const CallContext&, ::ArtShow::DelShowReq&) override {
    ::ArtShow::CommonRes reply;
    // The setter takes the bytes unchecked, so the fault shows only when the reply is encoded,
    // after the operation has succeeded.
    reply.set_msg("\xff\xfe");
    return reply;
  }

  ::ArtShow::SaveShowReq LastRequest() {
    // Returns a copy made under the lock, which a later call cannot change while the test inspects
    // it.
    std::lock_guard lock(mu);
    return last_request;
  }
  std::multimap<std::string, std::string> LastAttachments() {
    std::lock_guard lock(mu);
    return last_attachments;
  }
  // What remained of the budget of the last CreateShow as it started.
  std::chrono::steady_clock::duration LastBudget() {
    std::lock_guard lock(mu);
    return last_budget;
  }

  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak_in_flight{0};

 private:
  // Guards the three last_ members, which handler threads write and the test thread reads.
  std::mutex mu;
  ::ArtShow::SaveShowReq last_request;
  // A multimap, because a metadata key may be sent more than once and each value has to be kept.
  std::multimap<std::string, std::string> last_attachments;
  // The braces make it zero; a duration without an initialiser would hold an indeterminate value
  // until the first call.
  std::chrono::steady_clock::duration last_budget{};
};

std::string Encode(const google::protobuf::Message& message) { return message.SerializeAsString(); }

::ArtShow::SaveShowReq ShowNamed(const std::string& name) {
  ::ArtShow::SaveShowReq request;
  request.set_showname(name);
  return request;
}

// A failed call carries exactly one detail, a DebugInfo whose stack entries
// hold the failure's text.
void ExpectDebugInfo(const grpc::Status& status) {
  // gRPC carries the rich error as a serialized google.rpc.Status next to the plain code and
  // message, so both copies are compared.
  google::rpc::Status details;
  // A fatal assertion in a helper returns from the helper only; the calling test records the
  // failure and goes on.
  ASSERT_TRUE(details.ParseFromString(status.error_details())) << "no google.rpc.Status in the trailer";
  EXPECT_EQ(details.code(), status.error_code());
  EXPECT_EQ(details.message(), status.error_message());
  ASSERT_EQ(details.details_size(), 1);
  google::rpc::DebugInfo debug;
  // Unpacking fails when the detail's type URL names another message, so this also proves its
  // type.
  ASSERT_TRUE(details.details(0).UnpackTo(&debug)) << details.details(0).type_url();
  EXPECT_THAT(debug.stack_entries(), ElementsAre(status.error_message()));
}

// googletest builds a new fixture for each test, so the call counter starts at zero, and checks
// for exactly 0 or 1 calls depend on that.
class HostDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartTestServer(provider_);
    ASSERT_NE(server_.stub, nullptr);
  }

  // Declared before the server so that it is destroyed after it: the server is started on this
  // object and must not outlast it.
  ScriptedProvider provider_;
  test::TestServer server_;
};

// Calls each method on the base class with nothing replaced. An empty payload is a valid encoding
// of any proto3 message without required fields, so decoding cannot be what fails.
TEST(HostDispatchDefaults, EveryMethodAnswersUnimplementedUntilReplaced) {
  host::ArtShowServiceBase defaults;
  auto server = StartTestServer(defaults);
  ASSERT_NE(server.stub, nullptr);
  // Names come from the contract, so a method added there but not given a default answer is caught
  // too.
  const auto* service = ::ArtShow::SaveShowReq::descriptor()->file()->FindServiceByName("ArtShow");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 23);
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string name = service->method(i)->name();
    SCOPED_TRACE(name);
    auto reply = CallRaw(*server.channel, name, "");
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.status.error_message(), "method " + name + " not implemented");
    EXPECT_TRUE(reply.payload.empty());
    ExpectDebugInfo(reply.status);
  }
}

// Sends raw bytes instead of using the typed stub, which could not produce malformed requests.
// Faults of the operation give UNKNOWN, while requests that cannot be decoded give INTERNAL.
TEST_F(HostDispatch, FailuresMapToStatusWithDebugInfo) {
  // Field 1 (ShowName) of SaveShowReq holding "\xc3\x28", which is not UTF-8.
  const std::string bad_utf8_name("\x0a\x02\xc3\x28", 4);
  // Field 13 (an ArtworkDetail) whose field 4 (ArtworkName) is not UTF-8.
  const std::string bad_utf8_nested("\x6a\x04\x22\x02\xc3\x28", 6);
  struct Case {
    const char* label;
    std::string payload;
    grpc::StatusCode code;
    std::string message;  // exact, or a part of it when !exact
    bool exact;
    // False for requests that fail to decode: the host must refuse them before the provider is
    // called.
    bool operation_runs;
  };
  const std::string unmarshal = "grpc: error unmarshalling request: ";
  // The byte strings are given with explicit lengths. In the truncated case the second byte
  // announces ten bytes of text and only two follow, so the parser runs out of input.
  const std::vector<Case> cases = {
      {"error value", Encode(ShowNamed("fail")), grpc::StatusCode::UNKNOWN, "查询失败", true, true},
      {"std exception", Encode(ShowNamed("throw")), grpc::StatusCode::UNKNOWN, "std::runtime_error: boom", false, true},
      {"other exception", Encode(ShowNamed("throw-int")), grpc::StatusCode::UNKNOWN, "CreateShow", false, true},
      {"garbage", std::string("\xff\xff\xff\xff", 4), grpc::StatusCode::INTERNAL,
       unmarshal + "proto: cannot parse invalid wire-format data", true, false},
      {"truncated string", std::string("\x0a\x0a\x61\x62", 4), grpc::StatusCode::INTERNAL,
       unmarshal + "proto: cannot parse invalid wire-format data", true, false},
      {"invalid UTF-8", bad_utf8_name, grpc::StatusCode::INTERNAL,
       unmarshal + "proto: field ArtShow.SaveShowReq.ShowName contains invalid UTF-8", true, false},
      {"invalid UTF-8 nested", bad_utf8_nested, grpc::StatusCode::INTERNAL,
       unmarshal + "proto: field ArtShow.ArtworkDetail.ArtworkName contains invalid UTF-8", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One provider serves all the cases, so each case checks the increase and not the total.
    const int before = provider_.calls.load();
    auto reply = CallRaw(*server_.channel, "CreateShow", c.payload);
    EXPECT_EQ(reply.status.error_code(), c.code);
    if (c.exact) {
      EXPECT_EQ(reply.status.error_message(), c.message);
    } else {
      EXPECT_THAT(reply.status.error_message(), HasSubstr(c.message));
    }
    EXPECT_TRUE(reply.payload.empty());
    ExpectDebugInfo(reply.status);
    EXPECT_EQ(provider_.calls.load() - before, c.operation_runs ? 1 : 0);
  }
}

// Both calls go to the same server, so the second succeeds only if the exception thrown in the
// first was contained.
TEST_F(HostDispatch, FaultFailsOnlyItsOwnCall) {
  grpc::ClientContext faulty;
  test::SetTestDeadline(faulty);
  ::ArtShow::SaveShowRes reply;
  EXPECT_EQ(server_.stub->CreateShow(&faulty, ShowNamed("throw"), &reply).error_code(), grpc::StatusCode::UNKNOWN);

  // A ClientContext serves a single call and cannot be reused, so the second call gets its own.
  grpc::ClientContext next;
  test::SetTestDeadline(next);
  const grpc::Status status = server_.stub->CreateShow(&next, ShowNamed("next"), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.msg(), "创建成功");
  EXPECT_EQ(reply.showuid(), "uid-next");
}

// The operation itself returns a reply here, so the failure comes from the encoding step and is
// INTERNAL, not the UNKNOWN given to an operation's own error.
TEST_F(HostDispatch, UnencodableReplyFailsWithInternal) {
  auto reply = CallRaw(*server_.channel, "DelShow", "");
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "grpc: error while marshaling: proto: field ArtShow.CommonRes.Msg contains invalid UTF-8");
  ExpectDebugInfo(reply.status);
}

TEST_F(HostDispatch, EmptyPayloadRunsTheOperationWithAZeroRequest) {
  auto reply = CallRaw(*server_.channel, "CreateShow", "");
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(provider_.calls.load(), 1);
  // Zero size means that no field was set and no unknown bytes were kept, so the request is the
  // default one.
  EXPECT_EQ(provider_.LastRequest().ByteSizeLong(), 0u);
  ::ArtShow::SaveShowRes decoded;
  ASSERT_TRUE(decoded.ParseFromString(reply.payload));
  EXPECT_EQ(decoded.showuid(), "uid-");
}

// Unknown fields stand on both sides of the known one: the decoder must skip the first by its wire
// type and length to find ShowName, then skip the last without failing.
TEST_F(HostDispatch, UnknownFieldsAreSkipped) {
  // Field 99 as a varint and field 200 as bytes around ShowName = "x".
  const std::string payload("\x98\x06\x07\x0a\x01x\xc2\x0c\x02zz", 11);
  auto reply = CallRaw(*server_.channel, "CreateShow", payload);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(provider_.LastRequest().showname(), "x");
}

TEST_F(HostDispatch, RepeatedStatusDecodesPackedOrUnpacked) {
  struct Case {
    const char* label;
    std::string payload;
  };
  // Both payloads start by setting the page to 5, which returns as the total. The packed one then
  // holds 1, 2, 3 in a single three-byte run, the unpacked one repeats the field's tag before each
  // value, and a parser must accept both.
  const std::vector<Case> cases = {
      {"packed", std::string("\x08\x05\x6a\x03\x01\x02\x03", 7)},
      {"unpacked", std::string("\x08\x05\x68\x01\x68\x02\x68\x03", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = CallRaw(*server_.channel, "ShowList", c.payload);
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    ::ArtShow::ShowListRes decoded;
    ASSERT_TRUE(decoded.ParseFromString(reply.payload));
    EXPECT_EQ(decoded.total(), 5);
    std::vector<int> statuses;
    for (const auto& show : decoded.data()) statuses.push_back(show.isshow());
    EXPECT_THAT(statuses, ElementsAre(1, 2, 3));
  }
}

// Uses the generic stub because the generated one has no way to name a path outside the contract.
// A wrong method and a wrong service get different messages under the same code.
TEST_F(HostDispatch, UnknownMethodOrServiceIsUnimplemented) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/ArtShow.ArtShow/NoSuchMethod", "unknown method NoSuchMethod for service ArtShow.ArtShow"},
      {"/ArtShow.Other/CreateShow", "unknown service ArtShow.Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    grpc::ClientContext context;
    test::SetTestDeadline(context);
    const std::string payload = Encode(ShowNamed("x"));
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    grpc::GenericStub(server_.channel)
        .UnaryCall(&context, c.path, grpc::StubOptions(), &request, &reply,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Blocks until the callback delivers the status. The context and both buffers are passed by
    // address, so they must stay in scope until then.
    const grpc::Status status = done.get_future().get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), c.message);
    ExpectDebugInfo(status);
  }
  // The second path ends in a real method name, so this also shows that the method name alone does
  // not reach the provider.
  EXPECT_EQ(provider_.calls.load(), 0);
}

TEST_F(HostDispatch, MetadataReachTheOperationAndComeBackAsTrailers) {
  // Covers a repeated key and a "-bin" key, whose value may hold arbitrary bytes. The explicit
  // length 3 is needed because the literal starts with a zero byte, where a plain C string would
  // end.
  const std::multimap<std::string, std::string> sent = {
      {"x-trace-id", "abc"}, {"x-multi", "1"}, {"x-multi", "2"}, {"x-blob-bin", std::string("\x00\x01\xff", 3)}};
  auto reply = CallRaw(*server_.channel, "CreateShow", Encode(ShowNamed("meta")), sent);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();

  const auto attachments = provider_.LastAttachments();
  for (const auto& [key, value] : sent) EXPECT_THAT(attachments, ::testing::Contains(Pair(key, value)));
  // The client always sends user-agent: it reaches the operation but is the
  // transport's, so it does not come back.
  EXPECT_TRUE(attachments.contains("user-agent"));
  // Unlike the containment check above, this is an exact match in any order: both x-multi values
  // must come back, and no extra key may.
  EXPECT_THAT(reply.trailers, ::testing::UnorderedElementsAreArray(sent));
}

TEST_F(HostDispatch, ConcurrentCallsOfOneMethodKeepTheirOwnRequests) {
  constexpr int kCalls = 8;
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes only its own slot, so the results need
  // no lock; they are read after the joins.
  std::vector<std::string> uids(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference and stays alive until the joins.
    callers.emplace_back([&, i] {
      grpc::ClientContext context;
      test::SetTestDeadline(context);
      ::ArtShow::SaveShowReq request = ShowNamed("sleep");
      // The generated accessor ends in an underscore because operator is a C++ keyword.
      request.set_operator_("caller-" + std::to_string(i));
      ::ArtShow::SaveShowRes reply;
      statuses[i] = server_.stub->CreateShow(&context, request, &reply);
      uids[i] = reply.showuid();
    });
  }
  for (auto& caller : callers) caller.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(uids[i], "uid-sleep");
  }
  // Eight operations of 500 ms each: one after another they would take 4 s.
  EXPECT_LT(elapsed, 2s);
  // Asks for half of the eight callers rather than all of them, so calls that start at uneven
  // times still pass while serial handling, with a peak of 1, fails.
  EXPECT_GE(provider_.peak_in_flight.load(), 4);
}

// Server reflection, spoken with the reflection messages that the gRPC
// reflection library registers in the generated descriptor pool.
class ReflectionClient {
 public:
  // Looks up the reflection messages by name, as this code has no generated types for them. If
  // either is missing the stream is not opened and available() stays false.
  explicit ReflectionClient(const std::shared_ptr<grpc::Channel>& channel) {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    request_type_ = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
    response_type_ = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
    if (request_type_ == nullptr || response_type_ == nullptr) return;
    test::SetTestDeadline(context_);
    // A stream of raw byte buffers, built from gRPC's internal factory since there is no generated
    // stub; Ask does the encoding and decoding itself.
    stream_ = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(),
            grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      grpc::internal::RpcMethod::BIDI_STREAMING),
            &context_));
  }

  // Must be checked before Ask, which uses the stream and the message types without testing them
  // for null.
  bool available() const { return stream_ != nullptr; }

  // Sends a request with one field set ("list_services", "file_by_filename"
  // ...) and returns the response.
  std::unique_ptr<google::protobuf::Message> Ask(const std::string& field, const std::string& value) {
    // Messages made from a DynamicMessageFactory must be destroyed before the factory, so a
    // response returned from here must not outlive this client.
    std::unique_ptr<google::protobuf::Message> request(factory_.GetPrototype(request_type_)->New());
    // The request fields form a oneof, so setting one selects the query even when the value is
    // empty; "list_services" with "" is still written to the wire.
    request->GetReflection()->SetString(request.get(), request_type_->FindFieldByName(field), value);
    const std::string bytes = request->SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer out(&slice, 1);
    grpc::ByteBuffer in;
    // Each request gets one response, so writes and reads alternate. Null means that the stream
    // has ended, which is how a server without reflection shows itself.
    if (!stream_->Write(out) || !stream_->Read(&in)) return nullptr;
    // A received buffer may be split into several slices, while ParseFromArray needs contiguous
    // bytes.
    grpc::Slice flat;
    if (!in.DumpToSingleSlice(&flat).ok()) return nullptr;
    std::unique_ptr<google::protobuf::Message> response(factory_.GetPrototype(response_type_)->New());
    if (!response->ParseFromArray(flat.begin(), static_cast<int>(flat.size()))) return nullptr;
    return response;
  }

  ~ReflectionClient() {
    // Closes the sending side first so the server sees the end of the requests; Finish then waits
    // for its final status. There is nothing to close when the stream was never opened.
    if (stream_) {
      stream_->WritesDone();
      stream_->Finish();
    }
  }

 private:
  const google::protobuf::Descriptor* request_type_ = nullptr;
  const google::protobuf::Descriptor* response_type_ = nullptr;
  google::protobuf::DynamicMessageFactory factory_;
  // Declared before the stream, which was created with a pointer to it, so that it is destroyed
  // after it.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
};

// Finds a singular message field by name, which must exist in the type. An unset field yields the
// default instance, so an error response reads as empty and fails the checks that follow. The
// result refers into the message and must not outlive it.
const google::protobuf::Message& Sub(const google::protobuf::Message& message, const char* field) {
  const auto* descriptor = message.GetDescriptor()->FindFieldByName(field);
  return message.GetReflection()->GetMessage(message, descriptor);
}

TEST_F(HostDispatch, ReflectionDescribesTheServiceFromItsFile) {
  ReflectionClient reflection(server_.channel);
  if (!reflection.available()) GTEST_SKIP() << "the reflection messages are not linked into this build";

  auto listed = reflection.Ask("list_services", "");
  ASSERT_NE(listed, nullptr);
  const auto& services = Sub(*listed, "list_services_response");
  const auto* service_field = services.GetDescriptor()->FindFieldByName("service");
  std::vector<std::string> names;
  // Walks the repeated field by reflection, since the response is a dynamic message without typed
  // accessors.
  for (int i = 0; i < services.GetReflection()->FieldSize(services, service_field); ++i) {
    const auto& entry = services.GetReflection()->GetRepeatedMessage(services, service_field, i);
    names.push_back(entry.GetReflection()->GetString(entry, entry.GetDescriptor()->FindFieldByName("name")));
  }
  // Only containment is required, because a server may list other services, such as reflection
  // itself.
  EXPECT_THAT(names, ::testing::Contains("ArtShow.ArtShow"));

  auto described = reflection.Ask("file_containing_symbol", "ArtShow.ArtShow");
  ASSERT_NE(described, nullptr);
  const auto& files = Sub(*described, "file_descriptor_response");
  const auto* bytes_field = files.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  // Fatal because element 0 is read next. The contract has no imports, so its own file is the one
  // expected there.
  ASSERT_GE(files.GetReflection()->FieldSize(files, bytes_field), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(files.GetReflection()->GetRepeatedString(files, bytes_field, 0)));
  EXPECT_EQ(file.name(), "pb/artshow.proto");
  EXPECT_EQ(file.package(), "ArtShow");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method_size(), 23);
  EXPECT_EQ(file.message_type_size(), 45);
}

}  // namespace
}  // namespace artshow

namespace artshow {
namespace {

// A server with the provider token, credential keys and reflection set.
class HostDispatchSecured : public ::testing::Test {
 protected:
  void SetUp() override {
    host::FrameworkConfig config = test::TestFrameworkConfig(4);
    config.service.token = "s3cret-token";
    // Adds a key to those withheld from the trailers. The echo test also sends token,
    // authorization and cookie, which are not listed here and must be withheld as well.
    config.credential_metadata = {"x-api-key"};
    // at() throws if the entry is absent, so the test configuration must already define this
    // protocol.
    config.protocols.at("triple").reflection = false;
    server_ = StartTestServer(provider_, config);
    ASSERT_NE(server_.stub, nullptr);
  }

  ScriptedProvider provider_;
  test::TestServer server_;
};

// The wrong tokens include one that differs only in its last character and one that is a proper
// prefix, so a comparison that stops early or uses the shorter length would let a case through. A
// refusal must not run the operation, nor quote the token in its message.
TEST_F(HostDispatchSecured, ACallWithoutTheRightTokenIsRefusedBeforeAnyWork) {
  struct Case {
    std::string name;
    std::multimap<std::string, std::string> metadata;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"no token", {}, grpc::StatusCode::UNAUTHENTICATED},
      {"wrong token", {{"token", "s3cret-tokeX"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"a prefix of it", {{"token", "s3cret"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"the token", {{"token", "s3cret-token"}}, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    const int calls_before = provider_.calls.load();
    auto reply = CallRaw(*server_.channel, "CreateShow", Encode(ShowNamed("tok")), c.metadata);
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name << ": " << reply.status.error_message();
    EXPECT_EQ(provider_.calls.load() - calls_before, c.code == grpc::StatusCode::OK ? 1 : 0) << c.name;
    EXPECT_THAT(reply.status.error_message(), ::testing::Not(HasSubstr("s3cret"))) << c.name;
  }
  // Three of the four cases are refused, and the fixture's server is new, so the counter is
  // exactly 3. The newlines in the expected text pin a whole line, so a value such as 30 cannot
  // match.
  const std::string text = server_.server->metrics().Scrape();
  EXPECT_THAT(text, HasSubstr("\ndubbo_provider_requests_failed_total{application=\"artshow-test\",interface=\"ArtShow."
                              "ArtShow\",method=\"CreateShow\",kind=\"unauthenticated\"} 3\n"));
}

// A server whose calls get `timeout` without a deadline, `max_timeout` at most.
class HostDispatchBudget : public ::testing::Test {
 protected:
  // Called by each test with its own limits instead of from SetUp. The test keeps the server as a
  // local, so it is destroyed before the fixture's provider.
  test::TestServer Start(std::chrono::milliseconds timeout, std::chrono::milliseconds max_timeout) {
    host::FrameworkConfig config = test::TestFrameworkConfig(2);
    config.provider_timeout = timeout;
    config.provider_max_timeout = max_timeout;
    return StartTestServer(provider_, config);
  }

  ScriptedProvider provider_;
};

// A caller's deadline becomes the call's budget up to max-timeout, however
// far it lies: the budget turns into server-side statement and lock timeouts.
TEST_F(HostDispatchBudget, ACallersDeadlineIsCappedAtMaxTimeout) {
  test::TestServer server = Start(1s, 3s);
  ASSERT_NE(server.stub, nullptr);
  struct Case {
    const char* label;
    // Without a value no deadline is set on the call, which is a different case from a very long
    // one.
    std::optional<std::chrono::seconds> deadline;
    std::chrono::milliseconds budget;
  };
  const Case cases[] = {
      {"no deadline: the provider's timeout", std::nullopt, 1000ms},
      {"a deadline within the cap", 2s, 2000ms},
      {"a deadline of an hour", std::chrono::hours(1), 3000ms},
      {"a deadline of a year", std::chrono::hours(24 * 365), 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    grpc::ClientContext context;
    if (c.deadline) context.set_deadline(std::chrono::system_clock::now() + *c.deadline);
    ::ArtShow::SaveShowRes reply;
    ASSERT_TRUE(server.stub->CreateShow(&context, ShowNamed("budget"), &reply).ok());
    // gRPC rounds a deadline it sends up a little.
    EXPECT_LE(provider_.LastBudget(), c.budget + 50ms);
    // The slack below covers the time between setting the deadline and the start of the operation.
    // The accepted ranges do not overlap: 500 to 1050 ms, 1500 to 2050 ms and 2500 to 3050 ms for
    // budgets of 1, 2 and 3 s.
    EXPECT_GE(provider_.LastBudget(), c.budget - 500ms);
  }
}

// A write whose COMMIT went unanswered past the budget reports that, not a
// spent budget, to a caller still waiting (here one whose deadline the cap
// shortened).
TEST_F(HostDispatchBudget, AWriteOfUnknownOutcomeIsNotReportedAsASpentBudget) {
  // The operation sleeps 400 ms against a budget of 200 ms, so its error arrives well after the
  // budget has run out.
  test::TestServer server = Start(200ms, 200ms);
  ASSERT_NE(server.stub, nullptr);
  auto reply = CallRaw(*server.channel, "CreateShow", Encode(ShowNamed("unanswered-commit")));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.status.error_message(), "the database did not answer the COMMIT");
}

TEST_F(HostDispatchSecured, CredentialsAreNeverEchoedAndReflectionIsOff) {
  // The right token has to be among these, since this fixture's server refuses calls without it
  // before any echo could happen.
  const std::multimap<std::string, std::string> sent = {{"token", "s3cret-token"},
                                                        {"authorization", "Bearer abc"},
                                                        {"cookie", "session=1"},
                                                        {"x-api-key", "k-1"},
                                                        {"x-trace-id", "t-1"}};
  auto reply = CallRaw(*server_.channel, "CreateShow", Encode(ShowNamed("echo")), sent);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  // An exact match: of the keys sent, only the one that is not a credential may return.
  EXPECT_THAT(reply.trailers, UnorderedElementsAre(Pair("x-trace-id", "t-1")));

  ReflectionClient reflection(server_.channel);
  if (!reflection.available()) GTEST_SKIP() << "the reflection messages are not linked into this build";
  // available() only says that the client has the message types, so the stream opens here as well.
  // With reflection off on the server, the exchange fails and Ask returns null.
  EXPECT_EQ(reflection.Ask("list_services", ""), nullptr);
}

}  // namespace
}  // namespace artshow
