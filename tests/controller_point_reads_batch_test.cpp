// Concurrent point reads share statements, those of several packages too:
// each call still gets exactly the reply it gets alone, whatever else is in flight, including keys that the
// tables take for a stored one (another letter case, trailing blanks, an
// accent folded away).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <random>
#include <thread>

#include "rpc_show_fixture.h"
#include "support/sql.h"

namespace artshow::test::show_rpc {
namespace {

class PointReadsRpc : public ShowRpcTest {};

// One call and the encoded reply (or the status) it got.
struct Outcome {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string reply;
  bool operator==(const Outcome&) const = default;
};

TEST_F(PointReadsRpc, ConcurrentReadsAnswerEachCallAsItIsAnsweredAlone) {
  // Packages with 0 to 4 artworks and 0 to 2 live links (and a removed one),
  // a removed package, and UIDs of no package.
  std::vector<std::string> uids;
  for (int p = 0; p < 12; ++p) {
    auto req = NewShow("batch-" + std::to_string(p), "artist-" + std::to_string(p % 3));
    for (int a = 0; a < p % 5; ++a) AddArtwork(req, "w" + std::to_string(p) + "-" + std::to_string(a), 1 + a);
    const std::string uid = Create(req);
    for (int l = 0; l < p % 3; ++l) InsertLink(uid, "apply-" + std::to_string(l), false, "Hall " + std::to_string(l));
    if (p % 4 == 1) InsertLink(uid, "apply-old", /*removed=*/true);
    uids.push_back(uid);
  }
  ::ArtShow::DelShowReq del;
  del.add_showuid(uids[11]);
  ASSERT_TRUE(Call(&Stub::DelShow, del).status.ok());
  // A package whose UID is beyond ASCII, with an artwork, as SQL may write.
  sql::Exec("INSERT INTO art_show (show_uid, show_name, is_show) VALUES ('caf\xc3\xa9-1', 'accented', 1)");
  sql::Exec("INSERT INTO artwork_price (artwork_price_uid, show_uid, artwork_name) VALUES ('p-cafe', "
            "'caf\xc3\xa9-1', 'work')");
  // The forms the tables take for a stored key.
  std::vector<std::string> variants;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    std::string upper = uids[i];
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    variants.push_back(i % 2 == 0 ? upper : uids[i] + "  ");
  }
  uids.insert(uids.end(), variants.begin(), variants.end());
  for (const char* key : {"caf\xc3\xa9-1", "CAFE-1", "cafe-1 ", "no-such-package", "NO-SUCH-PACKAGE ", ""}) {
    uids.push_back(key);
  }

  enum Kind { kStatusOfOne, kStatusOfSeveral, kArtworkInfo, kPriceList };
  struct Request {
    Kind kind;
    std::vector<std::string> keys;
  };
  auto call = [&](const Request& r) {
    grpc::ClientContext context;
    SetTestDeadline(context);
    Outcome out;
    grpc::Status status;
    if (r.kind == kStatusOfOne || r.kind == kStatusOfSeveral) {
      ::ArtShow::ShowStatusReq req;
      for (const auto& k : r.keys) req.add_showuid(k);
      ::ArtShow::ShowStatusRes res;
      status = stub().QueryShowStatus(&context, req, &res);
      out.reply = res.SerializeAsString();
    } else if (r.kind == kArtworkInfo) {
      ::ArtShow::ArtworkDetailReq req;
      req.set_showuid(r.keys.front());
      ::ArtShow::ShowArtworkDetailRes res;
      status = stub().ShowArtworkInfo(&context, req, &res);
      out.reply = res.SerializeAsString();
    } else {
      ::ArtShow::ShowDetailReq req;
      req.add_showuid(r.keys.front());
      ::ArtShow::ArtworkPriceListRes res;
      status = stub().ArtworkPriceList(&context, req, &res);
      out.reply = res.SerializeAsString();
    }
    out.code = status.error_code();
    if (!status.ok()) out.reply = status.error_message();
    return out;
  };

  std::mt19937 random(20261216);
  std::vector<Request> requests;
  for (int i = 0; i < 600; ++i) {
    const Kind kind = static_cast<Kind>(random() % 4);
    Request r{kind, {uids[random() % uids.size()]}};
    // Several packages, as a list page asks: two to five, now and then one twice.
    for (int more = kind == kStatusOfSeveral ? 1 + static_cast<int>(random() % 4) : 0; more > 0; --more) {
      r.keys.push_back(uids[random() % uids.size()]);
    }
    requests.push_back(std::move(r));
  }
  // Alone, one after the other: what each call is to answer.
  std::vector<Outcome> alone;
  for (const auto& r : requests) alone.push_back(call(r));

  const auto statements_before = SharedTestPool().Batches().Statements();
  const auto calls_before = SharedTestPool().Batches().Calls();
  std::vector<Outcome> together(requests.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 24; ++t) {
    callers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) together[i] = call(requests[i]);
    });
  }
  for (auto& t : callers) t.join();

  // Byte for byte, calls of several packages too: their statement is
  // planned on the show_uid indexes whatever the list's length, so a batch
  // returns their rows in the order of their own statement.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(together[i], alone[i]) << "call " << i << " (kind " << requests[i].kind << ", \""
                                     << requests[i].keys.front() << "\", " << requests[i].keys.size() << " keys)";
  }
  const auto calls = SharedTestPool().Batches().Calls() - calls_before;
  const auto statements = SharedTestPool().Batches().Statements() - statements_before;
  EXPECT_GT(calls, 0u);
  EXPECT_LT(statements, calls) << "no two concurrent point reads shared a statement";
}

}  // namespace
}  // namespace artshow::test::show_rpc
