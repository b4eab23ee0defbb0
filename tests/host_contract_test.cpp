// The wire contract as compiled into the program, and the dispatch table's
// agreement with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "host/dispatch.h"
#include "pb/artshow.pb.h"

namespace artshow {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Reads the schema through the descriptor of a generated message, so the tests see what is linked
// into the binary and need no .proto file on disk. The generated pool owns the result, which stays
// valid for the life of the program.
const google::protobuf::FileDescriptor& ContractFile() { return *::ArtShow::SaveShowReq::descriptor()->file(); }

// Visits a message before the messages nested in it, going through the top-level ones in file
// order. The lambda is held in a named std::function and captures it by reference because it has
// to call itself.
void ForEachMessage(const google::protobuf::FileDescriptor& file, const std::function<void(const Descriptor&)>& visit) {
  std::function<void(const Descriptor&)> walk = [&](const Descriptor& message) {
    visit(message);
    for (int i = 0; i < message.nested_type_count(); ++i) walk(*message.nested_type(i));
  };
  for (int i = 0; i < file.message_type_count(); ++i) walk(*file.message_type(i));
}

TEST(HostContract, FileHoldsTheCatalogue) {
  const auto& file = ContractFile();
  EXPECT_EQ(file.name(), "pb/artshow.proto");
  EXPECT_EQ(file.package(), "ArtShow");
  EXPECT_EQ(file.dependency_count(), 0);
  EXPECT_EQ(file.syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Counts top-level messages only; the 2 nested ones listed below bring the walk's total to 47.
  EXPECT_EQ(file.message_type_count(), 45);

  int messages = 0;
  int fields = 0;
  std::vector<std::string> nested;
  ForEachMessage(file, [&](const Descriptor& message) {
    ++messages;
    if (message.containing_type() != nullptr) nested.push_back(message.full_name());
    // An optional scalar in proto3 is stored as a synthetic oneof, which this count includes, so
    // it rules out those as well as written oneofs.
    EXPECT_EQ(message.oneof_decl_count(), 0) << message.full_name();
    for (int i = 0; i < message.field_count(); ++i) {
      const FieldDescriptor& field = *message.field(i);
      ++fields;
      SCOPED_TRACE(field.full_name());
      // field(i) follows declaration order, so numbers must be both dense and ascending: fields
      // numbered 1, 2, 4 fail at i = 2, where 3 is expected.
      EXPECT_EQ(field.number(), i + 1) << "fields are numbered without gaps";
      // json_name() returns a derived name when none is given, so the flag has to be tested rather
      // than the name.
      EXPECT_TRUE(field.has_json_name()) << "every field names its JSON name";
      EXPECT_THAT(field.type(), ::testing::AnyOf(FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_INT32,
                                                 FieldDescriptor::TYPE_INT64, FieldDescriptor::TYPE_MESSAGE));
      // A singular message field has presence in proto3 and is exempt. A scalar has it only when
      // it is optional or in a oneof.
      EXPECT_FALSE(field.has_presence() && field.type() != FieldDescriptor::TYPE_MESSAGE);
    }
  });
  EXPECT_EQ(messages, 47);
  EXPECT_EQ(fields, 171);
  EXPECT_THAT(nested, ::testing::UnorderedElementsAre("ArtShow.ShowStatisticalInfoRes.Num",
                                                      "ArtShow.ArtworkPriceRes.PriceInfo"));
}

TEST(HostContract, ServiceMethodsAreInOrderAndMatchTheDispatchTable) {
  // The order is spelled out here so that moving a method in both the proto and the dispatch table
  // still fails.
  const std::vector<std::string> order = {"CreateShow",      "UpdateShow",          "DelShow",
                                          "ShowList",        "ShowListWithRel",     "ShowListForArtwork",
                                          "ShowArtworkInfo", "ShowDetail",          "ShowStatisticalInfo",
                                          "ArtworkPrice",    "CreateApply",         "UpdateApply",
                                          "DelApply",        "ShowListWithApply",   "UpdateApplyStatus",
                                          "ApplyList",       "ApplyDetail",         "ArtworkPriceList",
                                          "CancelShow",      "UpdateArtworkReward", "UpdateArtworkSaleAddress",
                                          "QueryShowStatus", "QuerySaleAddress"};
  const auto* service = ContractFile().FindServiceByName("ArtShow");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "ArtShow.ArtShow");
  // Both size checks are fatal because the loop indexes the list and the table with the service's
  // own index, and a shorter one would be read past its end.
  ASSERT_EQ(service->method_count(), static_cast<int>(order.size()));
  ASSERT_EQ(host::Methods().size(), order.size());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& method = *service->method(i);
    const auto& entry = host::Methods()[i];
    SCOPED_TRACE(method.name());
    EXPECT_EQ(method.name(), order[i]);
    EXPECT_FALSE(method.client_streaming() || method.server_streaming());
    // The raw handler at position i runs this entry, so it must be the
    // same method with the same message types.
    EXPECT_EQ(entry.name, method.name());
    EXPECT_EQ(entry.request_type, method.input_type()->full_name());
    EXPECT_EQ(entry.reply_type, method.output_type()->full_name());
    // Compares addresses: the lookup must return the table's own element, not an equal copy. This
    // is why entry is bound by reference.
    EXPECT_EQ(host::FindMethod(method.name()), &entry);
  }
  EXPECT_EQ(host::FindMethod("NoSuchMethod"), nullptr);
}

TEST(HostContract, JsonMappingUsesTheContractNames) {
  struct Case {
    const char* label;
    // The cases build different message types, so each hides its type behind a function that
    // returns the JSON text.
    std::function<std::string()> encode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SaveShowReq names ShowUID id",
       [] {
         ::ArtShow::SaveShowReq request;
         // The C++ accessor is the lowercased proto name, ShowUID, while the JSON key is the
         // declared "id"; the two are unrelated.
         request.set_showuid("u1");
         request.add_artwork()->set_artworkpriceuid("p1");
         std::string json;
         (void)google::protobuf::util::MessageToJsonString(request, &json);
         return json;
       },
       R"({"id":"u1","show_artwork":[{"artwork_price_uid":"p1"}]})"},
      {"reward list is data, its entries spell Uid",
       [] {
         ::ArtShow::UpdateArtworkRewardReq request;
         auto* reward = request.add_data();
         reward->set_artworkpriceuid("p1");
         reward->set_reward("12");
         std::string json;
         (void)google::protobuf::util::MessageToJsonString(request, &json);
         return json;
       },
       R"({"data":[{"artwork_price_uid":"p1","reward":"12"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The default print options add no whitespace and leave out unset fields, so the expected text
    // holds exactly what the case filled in.
    EXPECT_EQ(c.encode(), c.expected);
  }

  ::ArtShow::SaveShowReq parsed;
  // Checks the reverse direction. The parser rejects unknown keys by default, so success already
  // means that both names were recognised.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"id":"u2","show_name":"n"})", &parsed).ok());
  EXPECT_EQ(parsed.showuid(), "u2");
  EXPECT_EQ(parsed.showname(), "n");
}

}  // namespace
}  // namespace artshow
