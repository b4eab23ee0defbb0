#pragma once
// Shared ground of the package RPC tests: a real server with the real
// provider on the test database, typed calls through the generated client,
// and direct reads and writes of the tables to arrange and check state.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/art_show_provider.h"
#include "dao/record_mapping.h"
#include "support/console.h"
#include "support/db.h"
#include "support/store.h"
#include "support/test_server.h"

namespace artshow::test::show_rpc {

using Stub = ::ArtShow::ArtShow::Stub;

// The last two digits of the current local year, as package numbers carry them.
inline std::string YearDigits() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int yy = (local.tm_year + 1900) % 100;
  return std::string(1, static_cast<char>('0' + yy / 10)) + static_cast<char>('0' + yy % 10);
}

template <class Res>
struct Reply {
  grpc::Status status;
  Res res;
};

// The failure every package method reports: UNKNOWN with the fixed text.
inline void ExpectFailure(const grpc::Status& status, std::string_view text, const std::string& context = "") {
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << context;
  EXPECT_EQ(status.error_message(), text) << context;
}

class ShowRpcTest : public DbTest {
 public:
  static void SetUpTestSuite() {
    SharedTestPool();
    provider_ = new controller::ArtShowProvider(SharedTestPool(), TestConsole());
    server_ = new TestServer(StartTestServer(*provider_, 24));
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr && server_->server) server_->server->Shutdown();
    delete server_;
    delete provider_;
    server_ = nullptr;
    provider_ = nullptr;
  }

 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_NE(server_->stub, nullptr) << "no test server";
  }

  static Stub& stub() { return *server_->stub; }
  // The port the test server serves on (gRPC and Triple's HTTP/1.1).
  static int port() { return server_->port; }

  // One call through the client, with a deadline.
  template <class Req, class Res>
  static Reply<Res> Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Res*), const Req& req) {
    grpc::ClientContext context;
    SetTestDeadline(context, std::chrono::seconds(60));
    Reply<Res> reply;
    reply.status = (stub().*method)(&context, req, &reply.res);
    return reply;
  }

  // --- requests --------------------------------------------------------------

  // A creation request that passes the request checks.
  static ::ArtShow::SaveShowReq NewShow(const std::string& name, const std::string& artist_uid = "artist-1") {
    ::ArtShow::SaveShowReq req;
    req.set_showname(name);
    req.set_artistname("Artist " + artist_uid);
    req.set_artistuid(artist_uid);
    req.set_createtime("2024-03-01 10:00:00");
    req.set_operator_("operator-1");
    req.set_showseq("T");
    return req;
  }

  static ::ArtShow::ArtworkDetail* AddArtwork(::ArtShow::SaveShowReq& req, const std::string& name, int ruler,
                                              const std::string& tfnum = "") {
    auto* a = req.add_artwork();
    a->set_artworkuid("uid-" + name.substr(0, 32));
    a->set_artworkname(name);
    a->set_artistname(req.artistname());
    a->set_length(100);
    a->set_width(50);
    a->set_ruler(ruler);
    a->set_smallpic("pic-" + name.substr(0, 32));
    a->set_tfnum(tfnum);
    return a;
  }

  // Creates through the RPC and returns the new ShowUID (empty on failure,
  // which fails the test).
  static std::string Create(const ::ArtShow::SaveShowReq& req) {
    auto r = Call(&Stub::CreateShow, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    return r.res.showuid();
  }

  // --- tables ----------------------------------------------------------------

  static db::Rows Sql(std::string_view sql, const db::Params& params = {}) {
    auto rows = SharedTestPool().Query(sql, params);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message);
    return rows ? *rows : db::Rows{};
  }
  static void Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = SharedTestPool().Exec(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  }
  static std::int64_t Count(std::string_view sql, const db::Params& params = {}) {
    auto rows = Sql(sql, params);
    return rows.Empty() ? -1 : db::ToInt64(rows.At(0, 0));
  }

  // The package row, removed or not.
  static std::optional<model::ArtShow> Package(const std::string& uid) {
    auto list = dao::ReadAll<model::ArtShow>(Sql("SELECT * FROM art_show WHERE show_uid = ?", {uid}));
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  static bool Removed(const std::string& uid) {
    auto p = Package(uid);
    return p && p->DeletedAt.has_value();
  }

  // The package's artwork rows in insertion order, removed ones included.
  static std::vector<model::ArtworkPrice> Artworks(const std::string& show_uid) {
    return dao::ReadAll<model::ArtworkPrice>(
        Sql("SELECT * FROM artwork_price WHERE show_uid = ? ORDER BY id", {show_uid}));
  }
  static std::optional<model::ArtworkPrice> Artwork(const std::string& artwork_price_uid) {
    auto list = dao::ReadAll<model::ArtworkPrice>(
        Sql("SELECT * FROM artwork_price WHERE artwork_price_uid = ?", {artwork_price_uid}));
    if (list.empty()) return std::nullopt;
    return list.front();
  }

  // A link row of the package into an application, written directly.
  static void InsertLink(const std::string& show_uid, const std::string& apply_uid, bool removed = false,
                         const std::string& address = "Hall A", const std::string& show_time = "2024-05-01") {
    static int next = 0;
    Exec(
        "INSERT INTO show_rel (created_at, updated_at, deleted_at, show_rel_uid, show_uid, apply_uid, `index`, "
        "address, show_time) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
        {db::Now(), db::Now(), removed ? db::Value(db::Now()) : db::Value(db::Null{}), "rel-" + std::to_string(++next),
         show_uid, apply_uid, address, show_time});
  }
  static void SetStatus(const std::string& show_uid, std::int64_t status) {
    Exec("UPDATE art_show SET is_show = ? WHERE show_uid = ?", {status, show_uid});
  }
  static std::int64_t LiveLinks(const std::string& show_uid) {
    return Count("SELECT count(*) FROM show_rel WHERE show_uid = ? AND deleted_at IS NULL", {show_uid});
  }

 private:
  static inline controller::ArtShowProvider* provider_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// Adds a CHECK constraint for the life of the guard: a write that breaks it
// fails inside the writing transaction.
class Constraint {
 public:
  Constraint(std::string table, std::string name, const std::string& check)
      : table_(std::move(table)), name_(std::move(name)) {
    auto r = SharedTestPool().Exec("ALTER TABLE " + table_ + " ADD CONSTRAINT " + name_ + " CHECK (" + check + ")", {});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  ~Constraint() {
    auto r = SharedTestPool().Exec("ALTER TABLE " + table_ + " DROP CONSTRAINT " + name_, {});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  Constraint(const Constraint&) = delete;
  Constraint& operator=(const Constraint&) = delete;

 private:
  std::string table_, name_;
};

}  // namespace artshow::test::show_rpc
