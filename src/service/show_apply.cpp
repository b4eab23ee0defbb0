#include "service/show_apply.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "dao/art_show.h"
#include "dao/art_show_lock.h"
#include "dao/show_apply.h"
#include "dao/show_rel.h"
#include "dao/transaction.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/art_show.h"
#include "model/record_dump.h"
#include "model/status.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

constexpr std::int8_t kLinked = model::ToNumber(model::PackageStatus::kInShow);
constexpr std::int8_t kReleased = model::ToNumber(model::PackageStatus::kReleased);

std::string LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// Sets one package's status, in the transaction; nothing else of it changes.
Status SetPackageStatus(db::Tx& tx, const std::string& show_uid, std::int8_t status) {
  return dao::UpdateArtShow(tx, model::BuildArtShowStatusRecord(show_uid, status));
}

}  // namespace

std::string ShowRelTraceLine(const model::ShowRel& rel) {
  std::string line = LocalNow();
  line += " &{Common:{ID:" + std::to_string(rel.ID) + " CreatedAt:";
  model::AppendDumpTime(line, rel.CreatedAt);
  line += " UpdatedAt:";
  model::AppendDumpTime(line, rel.UpdatedAt);
  line += " DeletedAt:";
  model::AppendDumpTime(line, rel.DeletedAt);
  line += "} ShowRelUID:";
  model::AppendDumpText(line, rel.ShowRelUID);
  line += " ShowUID:";
  model::AppendDumpText(line, rel.ShowUID);
  line += " ApplyUID:";
  model::AppendDumpText(line, rel.ApplyUID);
  line += " Index:" + std::to_string(rel.Index) + " Address:";
  model::AppendDumpText(line, rel.Address);
  line += " ShowTime:";
  model::AppendDumpText(line, rel.ShowTime);
  line += '}';
  return line;
}

Result<std::string> CreateShowApply(db::CallPool pool, const model::ShowApply& apply) {
  model::ShowApply record = apply;
  if (auto saved = dao::SaveShowApply(pool, record); !saved) return Fail(saved.error());
  return record.ApplyUID;
}

namespace {

// Writes the application, locks the packages named (in the order of their
// UIDs), then writes every link change and every package status. The statuses are set in the order of
// the request sections (linked ones 3, then released ones 2), so a package
// named in both ends as released.
Result<std::string> UpdateWithLinksOnce(db::CallPool pool, const ApplyChange& change, Console& console) {
  auto updated = dao::UpdateShowApply(pool, change.apply);
  if (!updated) return Fail(updated.error());
  std::unique_ptr<db::Tx> tx = std::move(*updated);

  // Every package the call links, releases or sets is locked first, in one
  // order whatever the request's: two calls naming the same packages in
  // opposite orders then never wait on each other in a cycle.
  std::vector<std::string> packages;
  packages.reserve(change.links.size() + change.released.size());
  for (const model::ShowRel& rel : change.links) packages.push_back(rel.ShowUID);
  for (const ReleasedLink& released : change.released) packages.push_back(released.show_uid);
  if (auto locked = dao::LockArtShowsInOrder(*tx, std::move(packages)); !locked) return Abort(*tx, locked.error());

  std::vector<model::ShowRel> rels;
  if (!change.links.empty()) {
    rels = change.links;
    for (model::ShowRel& rel : rels) {
      console.Err(ShowRelTraceLine(rel) + '\n');
      // Read before this transaction writes any link: one written for an
      // earlier entry is not seen, so a package named twice gets two links.
      auto stored = dao::QueryShowRel(*tx, change.apply.ApplyUID, rel.ShowUID);
      if (!stored) return Abort(*tx, stored.error());
      if (!stored->ShowRelUID.empty()) rel.ShowRelUID = stored->ShowRelUID;
    }
    if (auto saved = dao::SaveShowRels(*tx, rels); !saved) return Abort(*tx, saved.error());
  }

  if (!change.released.empty()) {
    std::vector<std::string> removed;
    removed.reserve(change.released.size());
    for (const ReleasedLink& released : change.released) removed.push_back(released.show_rel_uid);
    if (auto deleted = dao::DelShowRelWithUID(*tx, removed); !deleted) return Abort(*tx, deleted.error());
  }

  for (const model::ShowRel& rel : rels) {
    if (auto set = SetPackageStatus(*tx, rel.ShowUID, kLinked); !set) return Abort(*tx, set.error());
  }
  for (const ReleasedLink& released : change.released) {
    if (auto set = SetPackageStatus(*tx, released.show_uid, kReleased); !set) return Abort(*tx, set.error());
  }

  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  return change.apply.ApplyUID;
}

Status UpdateStatusOnce(db::CallPool pool, const model::ShowApply& change) {
  auto updated = dao::UpdateShowApply(pool, change);
  if (!updated) return Fail(updated.error());
  return (*updated)->Commit();
}

// Removes the links of every application first, then releases their
// packages (links before packages, as every writer does).
Status DelLinksOnce(db::CallPool pool, const std::vector<std::string>& apply_uids) {
  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  for (const std::string& apply_uid : apply_uids) {
    if (auto deleted = dao::DelShowReWithApplyUID(*tx, apply_uid); !deleted) return Abort(*tx, deleted.error());
  }
  for (const std::string& apply_uid : apply_uids) {
    // Read on the pool, outside the transaction: it still sees the links
    // just removed (and locked, so no link of these applications can come
    // or go meanwhile), that is the links as they stood before this call.
    auto links = dao::QueryShowRelList(pool, apply_uid, "");
    if (!links) return Abort(*tx, links.error());
    for (const model::ShowRel& link : *links) {
      if (auto set = SetPackageStatus(*tx, link.ShowUID, kReleased); !set) return Abort(*tx, set.error());
    }
  }
  return tx->Commit();
}

}  // namespace

Result<std::string> UpdateShowApplyWithShowRel(db::CallPool pool, const ApplyChange& change, Console& console) {
  return WithLockRetries(pool, [&] { return UpdateWithLinksOnce(pool, change, console); });
}

Status UpdateShowApplyStatus(db::CallPool pool, const model::ShowApply& change) {
  return WithLockRetries(pool, [&] { return UpdateStatusOnce(pool, change); });
}

Status DelApplyRelByApplyUID(db::CallPool pool, const std::vector<std::string>& apply_uids) {
  return WithLockRetries(pool, [&] { return DelLinksOnce(pool, apply_uids); });
}

Result<ApplyPage> ShowApplyList(db::CallPool pool, const dao::ApplyListQuery& query) {
  dao::Page<model::ShowApply> page = dao::ShowApplyList(pool, query);
  if (!page.status) return Fail(page.status.error());
  return ApplyPage{.total = page.total, .rows = std::move(page.list)};
}

Result<ApplyWithShows> ShowApplyDetail(db::CallPool pool, const std::string& apply_uid) {
  auto record = dao::ShowApplyDetail(pool, apply_uid);
  if (!record) return Fail(record.error());
  auto rows = dao::ArtShowListOfApply(pool, apply_uid);
  if (!rows) return Fail(rows.error());
  return ApplyWithShows{.apply = std::move(*record), .shows = std::move(*rows)};
}

}  // namespace artshow::service
