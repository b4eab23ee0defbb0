#include "service/show_price.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dao/art_show.h"
#include "dao/art_show_lock.h"
#include "dao/artwork_price.h"
#include "db/pool.h"
#include "serializer/arith.h"
#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

constexpr std::int8_t kRewarded = 4;
constexpr std::int8_t kOnSale = 3;

// The package update of both operations; its failure is also reported on
// the console.
Status UpdatePackage(db::Tx& tx, const model::ArtShow& record, std::ostream& out) {
  auto updated = dao::UpdateArtShow(tx, record);
  if (!updated) out << ("update art_show err is : " + updated.error().message + '\n') << std::flush;
  return updated;
}

Status SetColumn(db::Tx& tx, const char* column, const std::string& value, const std::string& artwork_price_uid) {
  return dao::UpdateArtworkInfoWithMap(tx, {{column, value}}, "", artwork_price_uid);
}

}  // namespace

Result<::ArtShow::ArtworkPriceRes> ArtworkPriceInfo(const ::ArtShow::ArtworkPriceReq& req) {
  auto record = dao::QueryArtworkPriceByArtworkUid(req.artworkuid());
  if (!record) return Fail(record.error());
  return serializer::BuildArtworkPriceMessage(*record);
}

Result<google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail>> ArtworkPriceList(
    const ::ArtShow::ShowDetailReq& req) {
  const std::string show_uid = req.showuid().empty() ? std::string() : req.showuid(req.showuid_size() - 1);
  auto records = dao::ArtworkPriceList(show_uid);
  if (!records) return Fail(records.error());
  return serializer::BuildArtworkMessages(*records);
}

namespace {

// The rows named by the request are read first (committed rows, on the
// pool); the package row is then locked before its artworks are written, the
// order of every writer.
Status RewardOnce(const ::ArtShow::UpdateArtworkRewardReq& req, std::ostream& out) {
  std::string show_uid;
  std::int64_t reward_sum = 0;
  for (const ::ArtShow::ArtworkReward& entry : req.data()) {
    auto row = dao::QueryArtworkPriceByUid(entry.artworkpriceuid());
    if (!row) return Fail(row.error());
    if (show_uid.empty()) show_uid = row->ShowUID;
    const std::int64_t reward = serializer::ParseReward(entry.reward());
    reward_sum = serializer::WrapAdd(reward_sum, serializer::WrapMul(reward, row->Ruler));
  }

  auto begun = db::Shared().Begin();
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, show_uid); !locked) return Abort(*tx, locked.error());
  for (const ::ArtShow::ArtworkReward& entry : req.data()) {
    if (auto set = SetColumn(*tx, "reward", entry.reward(), entry.artworkpriceuid()); !set) {
      return Abort(*tx, set.error());
    }
  }

  model::ArtShow package = serializer::BuildArtShowStatusRecord(show_uid, kRewarded);
  package.Reward = reward_sum;
  if (auto updated = UpdatePackage(*tx, package, out); !updated) return Abort(*tx, updated.error());
  return tx->Commit();
}

Status SaleAddressOnce(const ::ArtShow::UpdateArtworkSaleAddressReq& req, std::ostream& out) {
  // Only the first entry names the package; the caller sends at least one.
  const std::string first_uid = req.data().empty() ? std::string() : req.data(0).artworkpriceuid();
  auto first = dao::QueryArtworkPriceByUid(first_uid);
  if (!first) return Fail(first.error());

  auto begun = db::Shared().Begin();
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, first->ShowUID); !locked) return Abort(*tx, locked.error());
  if (auto updated = UpdatePackage(*tx, serializer::BuildArtShowStatusRecord(first->ShowUID, kOnSale), out); !updated) {
    return Abort(*tx, updated.error());
  }
  for (const ::ArtShow::ArtworkSaleAddress& entry : req.data()) {
    if (auto set = SetColumn(*tx, "sale_address", entry.saleaddress(), entry.artworkpriceuid()); !set) {
      return Abort(*tx, set.error());
    }
  }
  return tx->Commit();
}

}  // namespace

Status UpdateArtworkPriceReward(const ::ArtShow::UpdateArtworkRewardReq& req, std::ostream& out) {
  return WithLockRetries(db::Shared(), [&] { return RewardOnce(req, out); });
}

Status UpdateArtworkPriceSaleAddress(const ::ArtShow::UpdateArtworkSaleAddressReq& req, std::ostream& out) {
  return WithLockRetries(db::Shared(), [&] { return SaleAddressOnce(req, out); });
}

}  // namespace artshow::service
