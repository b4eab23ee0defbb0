#include "service/show_apply.h"

#include <google/protobuf/text_format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "dao/art_show.h"
#include "dao/show_apply.h"
#include "dao/show_rel.h"
#include "db/pool.h"
#include "model/art_show.h"
#include "serializer/art_show.h"
#include "serializer/record_dump.h"
#include "serializer/show_apply.h"
#include "serializer/show_rel.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

constexpr std::int8_t kLinked = 3;
constexpr std::int8_t kReleased = 2;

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
  return dao::UpdateArtShow(tx, serializer::BuildArtShowStatusRecord(show_uid, status));
}

// One ShowDetail on one line, UTF-8 kept as it is.
std::string SingleLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(message, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();  // single-line mode ends each field with a blank
  return text;
}

}  // namespace

std::string ShowRelTraceLine(const model::ShowRel& rel) {
  std::string line = LocalNow();
  line += " &{Common:{ID:" + std::to_string(rel.ID) + " CreatedAt:";
  serializer::AppendDumpTime(line, rel.CreatedAt);
  line += " UpdatedAt:";
  serializer::AppendDumpTime(line, rel.UpdatedAt);
  line += " DeletedAt:";
  serializer::AppendDumpTime(line, rel.DeletedAt);
  line += "} ShowRelUID:";
  serializer::AppendDumpText(line, rel.ShowRelUID);
  line += " ShowUID:";
  serializer::AppendDumpText(line, rel.ShowUID);
  line += " ApplyUID:";
  serializer::AppendDumpText(line, rel.ApplyUID);
  line += " Index:" + std::to_string(rel.Index) + " Address:";
  serializer::AppendDumpText(line, rel.Address);
  line += " ShowTime:";
  serializer::AppendDumpText(line, rel.ShowTime);
  line += '}';
  return line;
}

Result<std::string> CreateShowApply(const ::ArtShow::SaveApplyReq& req) {
  model::ShowApply record = serializer::BuildShowApplyRecord(req);
  if (auto saved = dao::SaveShowApply(record); !saved) return Fail(saved.error());
  return record.ApplyUID;
}

namespace {

// Writes the application, then every link change, then every package
// status: links before packages is the order of every writer, so two calls
// never wait on each other in a cycle. The statuses are set in the order of
// the request sections (linked ones 3, then released ones 2), so a package
// named in both ends as released.
Result<std::string> UpdateWithLinksOnce(const ::ArtShow::SaveApplyReq& req, std::ostream& trace) {
  auto [tx, updated] = dao::UpdateShowApply(serializer::BuildShowApplyRecord(req));
  if (!updated) {
    if (tx) (void)tx->Rollback();
    return Fail(updated.error());
  }

  std::vector<model::ShowRel> rels;
  if (!req.rel().empty()) {
    rels = serializer::BuildShowRelRecords(req);
    for (model::ShowRel& rel : rels) {
      trace << (ShowRelTraceLine(rel) + '\n') << std::flush;
      // Committed links only: one written earlier in this transaction is not
      // seen, so a package named twice gets two new links.
      auto stored = dao::QueryShowRel(req.applyuid(), rel.ShowUID);
      if (!stored) return Abort(*tx, stored.error());
      if (!stored->ShowRelUID.empty()) rel.ShowRelUID = stored->ShowRelUID;
    }
    if (auto saved = dao::SaveShowRels(*tx, rels); !saved) return Abort(*tx, saved.error());
  }

  if (!req.delrel().empty()) {
    std::vector<std::string> removed;
    removed.reserve(static_cast<std::size_t>(req.delrel_size()));
    for (const ::ArtShow::DelShowRel& del : req.delrel()) removed.push_back(del.showreluid());
    if (auto deleted = dao::DelShowRelWithUID(*tx, removed); !deleted) return Abort(*tx, deleted.error());
  }

  for (const model::ShowRel& rel : rels) {
    if (auto set = SetPackageStatus(*tx, rel.ShowUID, kLinked); !set) return Abort(*tx, set.error());
  }
  for (const ::ArtShow::DelShowRel& del : req.delrel()) {
    if (auto set = SetPackageStatus(*tx, del.showuid(), kReleased); !set) return Abort(*tx, set.error());
  }

  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  return req.applyuid();
}

Status UpdateStatusOnce(const ::ArtShow::UpdateApplyStatusReq& req) {
  model::ShowApply record;
  record.ApplyUID = req.applyuid();
  record.Status = req.status();
  record.Remark = req.remark();
  auto [tx, updated] = dao::UpdateShowApply(record);
  if (!updated) {
    if (tx) (void)tx->Rollback();
    return Fail(updated.error());
  }
  return tx->Commit();
}

// Removes the links of every application first, then releases their
// packages (links before packages, as every writer does).
Status DelLinksOnce(const ::ArtShow::DelApplyReq& req) {
  auto begun = db::Shared().Begin();
  if (!begun) return Fail(begun.error());
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  for (const std::string& apply_uid : req.applyuid()) {
    if (auto deleted = dao::DelShowReWithApplyUID(*tx, apply_uid); !deleted) return Abort(*tx, deleted.error());
  }
  for (const std::string& apply_uid : req.applyuid()) {
    // Read on the pool, outside the transaction: it still sees the links
    // just removed, that is the links as they stood before this call.
    auto links = dao::QueryShowRelList(apply_uid, "");
    if (!links) return Abort(*tx, links.error());
    for (const model::ShowRel& link : *links) {
      if (auto set = SetPackageStatus(*tx, link.ShowUID, kReleased); !set) return Abort(*tx, set.error());
    }
  }
  return tx->Commit();
}

}  // namespace

Result<std::string> UpdateShowApplyWithShowRel(const ::ArtShow::SaveApplyReq& req, std::ostream& trace) {
  return WithLockRetries(db::Shared(), [&] { return UpdateWithLinksOnce(req, trace); });
}

Status UpdateShowApplyStatus(const ::ArtShow::UpdateApplyStatusReq& req) {
  return WithLockRetries(db::Shared(), [&] { return UpdateStatusOnce(req); });
}

Status DelApplyRelByApplyUID(const ::ArtShow::DelApplyReq& req) {
  return WithLockRetries(db::Shared(), [&] { return DelLinksOnce(req); });
}

Result<::ArtShow::ApplyListRes> ShowApplyList(const dao::ApplyListQuery& query) {
  dao::Page<model::ShowApply> page = dao::ShowApplyList(query);
  if (!page.status) return Fail(page.status.error());
  ::ArtShow::ApplyListRes res;
  res.set_total(page.total);
  res.mutable_data()->Reserve(static_cast<int>(page.list.size()));
  for (const model::ShowApply& record : page.list) *res.add_data() = serializer::BuildApplyDetailMessage(record);
  return res;
}

Result<::ArtShow::ApplyShowRes> ShowApplyDetail(const std::string& apply_uid, std::ostream& out) {
  auto record = dao::ShowApplyDetail(apply_uid);
  if (!record) return Fail(record.error());
  ::ArtShow::ApplyShowRes res;
  *res.mutable_apply() = serializer::BuildApplyDetailMessage(*record);

  auto rows = dao::ArtShowListOfApply(apply_uid);
  if (!rows) return Fail(rows.error());
  serializer::BuildShowDetailMessages(*rows, res.mutable_show());

  std::string line = "[";
  for (int i = 0; i < res.show_size(); ++i) {
    if (i > 0) line += ' ';
    line += SingleLineText(res.show(i));
  }
  line += "]\n";
  out << line << std::flush;
  return res;
}

}  // namespace artshow::service
