#include "service/show_price.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dao/art_show.h"
#include "dao/art_show_lock.h"
#include "dao/artwork_price.h"
#include "dao/transaction.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/status.h"
#include "pricing/arith.h"
#include "pricing/reward.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

constexpr std::int8_t kRewarded = model::ToNumber(model::PackageStatus::kRewarded);
constexpr std::int8_t kOnSale = model::ToNumber(model::PackageStatus::kInShow);

// The package update of both operations; its failure is also reported on
// the console.
Status UpdatePackage(db::Tx& tx, const model::ArtShow& record, Console& console) {
  auto updated = dao::UpdateArtShow(tx, record);
  if (!updated) console.Out("update art_show err is : " + updated.error().message + '\n');
  return updated;
}

Status SetColumn(db::Tx& tx, const char* column, const std::string& value, const std::string& artwork_price_uid) {
  return dao::UpdateArtworkInfoWithMap(tx, {{column, value}}, "", artwork_price_uid);
}

}  // namespace

Result<model::ArtworkPrice> ArtworkPriceInfo(db::CallPool pool, const std::string& artwork_uid) {
  return dao::QueryArtworkPriceByArtworkUid(pool, artwork_uid);
}

Result<std::vector<model::ArtworkPrice>> ArtworkPriceList(db::CallPool pool, const std::string& show_uid) {
  return dao::ArtworkPriceList(pool, show_uid);
}

namespace {

// The rows named by the request are read first (committed rows, on the
// pool); the package row is then locked before its artworks are written, the
// order of every writer.
Status RewardOnce(db::CallPool pool, const std::vector<ArtworkText>& rewards, Console& console) {
  std::string show_uid;
  std::int64_t reward_sum = 0;
  std::vector<const ArtworkText*> own;  // the entries of the package's own rows, or of no row
  own.reserve(rewards.size());
  for (const ArtworkText& entry : rewards) {
    auto row = dao::QueryArtworkPriceByUid(pool, entry.artwork_price_uid);
    if (!row) return Fail(row.error());
    if (show_uid.empty()) show_uid = row->ShowUID;
    // A row of another package is neither rewarded nor counted here.
    if (!row->ShowUID.empty() && row->ShowUID != show_uid) continue;
    own.push_back(&entry);
    const std::int64_t reward = pricing::ParseReward(entry.text);
    reward_sum = pricing::WrapAdd(reward_sum, pricing::WrapMul(reward, row->Ruler));
  }

  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, show_uid); !locked) return Abort(*tx, locked.error());
  for (const ArtworkText* entry : own) {
    if (auto set = SetColumn(*tx, "reward", entry->text, entry->artwork_price_uid); !set) {
      return Abort(*tx, set.error());
    }
  }

  model::ArtShow package = model::BuildArtShowStatusRecord(show_uid, kRewarded);
  package.Reward = reward_sum;
  if (auto updated = UpdatePackage(*tx, package, console); !updated) return Abort(*tx, updated.error());
  return tx->Commit();
}

Status SaleAddressOnce(db::CallPool pool, const std::vector<ArtworkText>& addresses, Console& console) {
  // Only the first entry names the package; the caller sends at least one.
  const std::string first_uid = addresses.empty() ? std::string() : addresses.front().artwork_price_uid;
  auto first = dao::QueryArtworkPriceByUid(pool, first_uid);
  if (!first) return Fail(first.error());

  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  if (auto locked = dao::LockArtShow(*tx, first->ShowUID); !locked) return Abort(*tx, locked.error());
  if (auto updated = UpdatePackage(*tx, model::BuildArtShowStatusRecord(first->ShowUID, kOnSale), console); !updated) {
    return Abort(*tx, updated.error());
  }
  for (const ArtworkText& entry : addresses) {
    if (auto set = SetColumn(*tx, "sale_address", entry.text, entry.artwork_price_uid); !set) {
      return Abort(*tx, set.error());
    }
  }
  return tx->Commit();
}

}  // namespace

Status UpdateArtworkPriceReward(db::CallPool pool, const std::vector<ArtworkText>& rewards, Console& console) {
  return WithLockRetries(pool, [&] { return RewardOnce(pool, rewards, console); });
}

Status UpdateArtworkPriceSaleAddress(db::CallPool pool, const std::vector<ArtworkText>& addresses, Console& console) {
  return WithLockRetries(pool, [&] { return SaleAddressOnce(pool, addresses, console); });
}

}  // namespace artshow::service
