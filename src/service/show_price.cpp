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

Status SetColumn(db::Tx& tx, const char* column, const std::string& value, const std::string& artworkPriceUID) {
  return dao::UpdateArtworkInfoWithMap(tx, {{column, value}}, "", artworkPriceUID);
}

}  // namespace

Result<::ArtShow::ArtworkPriceRes> ArtworkPriceInfo(const ::ArtShow::ArtworkPriceReq& req) {
  auto record = dao::QueryArtworkPrice_artworkUID(req.artworkuid());
  if (!record) return Fail(record.error());
  return serializer::BuildArtworkPriceRes(*record);
}

Result<google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail>> ArtworkPriceList(
    const ::ArtShow::ShowDetailReq& req) {
  const std::string showUID = req.showuid().empty() ? std::string() : req.showuid(req.showuid_size() - 1);
  auto records = dao::ArtworkPriceList(showUID);
  if (!records) return Fail(records.error());
  return serializer::BuildShowArtworkListRpc(*records);
}

namespace {

// The rows named by the request are read first (committed rows, on the
// pool); the package row is then locked before its artworks are written, the
// order of every writer.
Status RewardOnce(const ::ArtShow::UpdateArtworkRewardReq& req, std::ostream& out) {
  std::string showUID;
  std::int64_t rewardSum = 0;
  for (const ::ArtShow::ArtworkReward& entry : req.data()) {
    auto row = dao::QueryArtworkPrice_uid(entry.artworkpriceuid());
    if (!row) return Fail(row.error());
    if (showUID.empty()) showUID = row->ShowUID;
    const std::int64_t reward = serializer::ParseReward(entry.reward());
    rewardSum = serializer::WrapAdd(rewardSum, serializer::WrapMul(reward, row->Ruler));
  }

  auto begun = db::Shared().Begin();
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, showUID); !locked) return Abort(*tx, locked.error());
  for (const ::ArtShow::ArtworkReward& entry : req.data()) {
    if (auto set = SetColumn(*tx, "reward", entry.reward(), entry.artworkpriceuid()); !set) {
      return Abort(*tx, set.error());
    }
  }

  model::ArtShow package = serializer::BuildArtShowIsShowM(showUID, kRewarded);
  package.Reward = rewardSum;
  if (auto updated = UpdatePackage(*tx, package, out); !updated) return Abort(*tx, updated.error());
  return tx->Commit();
}

Status SaleAddressOnce(const ::ArtShow::UpdateArtworkSaleAddressReq& req, std::ostream& out) {
  // Only the first entry names the package; the caller sends at least one.
  const std::string firstUID = req.data().empty() ? std::string() : req.data(0).artworkpriceuid();
  auto first = dao::QueryArtworkPrice_uid(firstUID);
  if (!first) return Fail(first.error());

  auto begun = db::Shared().Begin();
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, first->ShowUID); !locked) return Abort(*tx, locked.error());
  if (auto updated = UpdatePackage(*tx, serializer::BuildArtShowIsShowM(first->ShowUID, kOnSale), out); !updated) {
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
