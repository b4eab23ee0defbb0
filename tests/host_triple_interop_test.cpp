// Interoperation with a client nobody here wrote: the framework's Triple
// client for Node (tests/interop), over HTTP/1.1 with its Triple transport
// and over HTTP/2 with its gRPC transport, on the one service port. Each call
// must come back as the same call through this project's gRPC client does.
#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "rpc_show_fixture.h"
#include "support/process.h"

namespace artshow::test::show_rpc {
namespace {

using namespace std::chrono_literals;

// What the Node client reported for one call.
struct NodeResult {
  bool ok = false;
  // Outside the gRPC codes, so a result without a code matches no expected status.
  int code = -1;
  std::string message;
  std::string reply_json;  // the reply, as JSON
  std::string raw;         // the whole output, for failure messages
};

class TripleInterop : public ShowRpcTest {
 protected:
  // A fatal failure here keeps gtest from running the test body, so a missing tool is reported by
  // name and not as a failed call. The base class goes first, since it prepares what the tests
  // call.
  void SetUp() override {
    ShowRpcTest::SetUp();
    node_ = OnPath("node");
    ASSERT_TRUE(node_.has_value()) << "node is not installed (scripts/setup installs it)";
    ASSERT_TRUE(std::filesystem::exists(Interop() / "node_modules"))
        << "run `npm ci` in tests/interop (scripts/test does)";
    ASSERT_TRUE(std::filesystem::exists(BuildDir() / "artshow.desc")) << "the build writes the descriptor set";
  }

  // Built from the source directory, so the test does not depend on where it is started.
  static std::filesystem::path Interop() { return std::filesystem::path(ARTSHOW_SOURCE_DIR) / "tests/interop"; }

  // Runs the Node client as a process of its own for one call and reads the single JSON object it
  // prints. Checks are EXPECT and not ASSERT because the function returns a value; after a failure
  // the caller still gets a result.
  NodeResult Node(const std::string& transport, const std::string& method, const std::string& json,
                  const std::string& format = "json") {
    const auto dir = TempDir("interop");
    Process client(*node_,
                   {(Interop() / "triple_client.mjs").string(), "--addr", "127.0.0.1:" + std::to_string(port()),
                    "--descriptor", (BuildDir() / "artshow.desc").string(), "--transport", transport, "--method",
                    method, "--json", json, "--format", format, "--timeout-ms", "20000"},
                   dir);
    NodeResult result;
    // Longer than the 20 s the client is given for the call, so a call that hangs is normally
    // reported by the client itself.
    const auto exit = client.Wait(60s);
    result.raw = client.Stdout() + client.Stderr();
    // Zero is expected for refused calls too: the client reports those in its output, with "ok"
    // false, so another exit code means the client itself broke.
    EXPECT_EQ(exit, 0) << result.raw;
    google::protobuf::Struct line;
    if (!google::protobuf::util::JsonStringToMessage(client.Stdout(), &line).ok()) {
      ADD_FAILURE() << "not one JSON line: " << result.raw;
      // The defaults stay, so the caller sees a call that failed.
      return result;
    }
    const auto& fields = line.fields();
    result.ok = fields.contains("ok") && fields.at("ok").bool_value();
    // Struct holds every number as a double, hence the cast.
    if (fields.contains("code")) result.code = static_cast<int>(fields.at("code").number_value());
    if (fields.contains("message")) result.message = fields.at("message").string_value();
    if (fields.contains("reply")) {
      // The reply is still untyped here; printing it as JSON again lets ReplyOf parse it into the
      // message type the test expects.
      EXPECT_TRUE(google::protobuf::util::MessageToJsonString(fields.at("reply"), &result.reply_json).ok());
    }
    return result;
  }

  // The reply of `result` read back as a `Res`: compared by value, since
  // the two clients order and quote JSON each their own way.
  template <class Res>
  static Res ReplyOf(const NodeResult& result) {
    Res res;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(result.reply_json, &res).ok()) << result.raw;
    return res;
  }

  std::optional<std::filesystem::path> node_;
};

TEST_F(TripleInterop, TheFrameworksNodeClientGetsWhatGrpcGetsOverBothTransports) {
  auto req = NewShow("interop");
  AddArtwork(req, "interop-a", 2);
  const std::string uid = Create(req);
  const std::string stored = Artworks(uid).front().ArtworkPriceUID;

  ::ArtShow::ShowStatusReq status_req;
  status_req.add_showuid(uid);
  const auto read = Call(&Stub::QueryShowStatus, status_req);
  ASSERT_TRUE(read.status.ok());
  ::ArtShow::SaveShowReq twice;
  twice.set_showuid(uid);
  twice.add_artwork()->set_artworkpriceuid(stored);
  twice.add_artwork()->set_artworkpriceuid(stored);
  // The reference for the refused call: its code and message are what Node must report below.
  const auto refused = Call(&Stub::UpdateShow, twice);
  ASSERT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The same request as JSON, the form in which the client takes its input.
  std::string twice_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(twice, &twice_json).ok());

  for (const std::string transport : {"http1", "grpc"}) {
    for (const std::string format : {"json", "proto"}) {
      // Leaves three combinations: http1 with json, http1 with proto, and grpc with proto.
      if (transport == "grpc" && format == "json") continue;  // gRPC carries protobuf only
      const std::string label = transport + "/" + format;

      const auto got = Node(transport, "QueryShowStatus", "{\"show_uid\":[\"" + uid + "\"]}", format);
      ASSERT_TRUE(got.ok) << label << ": " << got.raw;
      // Both sides are serialized by the same library after parsing, so differences in JSON order
      // or quoting have gone.
      EXPECT_EQ(ReplyOf<::ArtShow::ShowStatusRes>(got).SerializeAsString(), read.res.SerializeAsString()) << label;

      // A name for each combination, so the package found in the store can only come from this
      // round's call.
      const std::string name = "interop-" + transport + "-" + format;
      const auto created = Node(transport, "CreateShow",
                                "{\"show_name\":\"" + name + "\",\"artist_uid\":\"a-" + name +
                                    "\",\"create_time\":\"2024-03-01\",\"show_seq\":\"T\",\"price\":10000,"
                                    "\"ruler\":7,\"show_artwork\":[{\"artwork_uid\":\"w-1\",\"ruler\":7}]}",
                                format);
      ASSERT_TRUE(created.ok) << label << ": " << created.raw;
      const auto saved = ReplyOf<::ArtShow::SaveShowRes>(created);
      ASSERT_TRUE(Package(saved.showuid()).has_value()) << label;
      EXPECT_EQ(Package(saved.showuid())->ShowName, name);
      EXPECT_EQ(Artworks(saved.showuid()).size(), 1U) << label;

      const auto failed = Node(transport, "UpdateShow", twice_json, format);
      EXPECT_FALSE(failed.ok) << label;
      EXPECT_EQ(failed.code, static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) << label << ": " << failed.raw;
      // The message must survive the trip word for word, not just the code.
      EXPECT_EQ(failed.message, refused.status.error_message()) << label;

      const auto unknown = Node(transport, "NoSuchMethod", "{}", format);
      EXPECT_EQ(unknown.code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED)) << label << ": " << unknown.raw;
      EXPECT_EQ(unknown.message, "unknown method NoSuchMethod for service ArtShow.ArtShow") << label;
    }
  }
  // Only the refused updates were aimed at this package, once in each round.
  EXPECT_EQ(Package(uid)->ShowName, "interop") << "the refused updates wrote nothing";
}

}  // namespace
}  // namespace artshow::test::show_rpc
