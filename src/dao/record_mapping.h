#pragma once
// How records map to columns. A result column fills the field of the same
// (snake case) name; a column that matches no field is ignored, a field the
// result lacks keeps its zero value, and NULL reads as the zero value.
// Inserts write every column of the record, common columns first.
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/handle.h"
#include "model/art_show.h"
#include "model/artwork_price.h"
#include "model/sale_address.h"
#include "model/show_apply.h"
#include "model/show_rel.h"

namespace artshow::dao {

template <class R>
struct Field {
  using Member = std::variant<std::string R::*, std::int64_t R::*, std::int32_t R::*, std::int8_t R::*,
                              std::uint64_t R::*, model::NullTime R::*>;
  std::string_view column;
  Member member;
};

template <class R>
struct Mapping;  // specialised per record: kTable and Fields()

template <class R>
void SetField(R& record, const Field<R>& field, const std::optional<std::string>& cell) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          record.*member = db::ToText(cell);
        } else if constexpr (std::is_same_v<T, model::NullTime>) {
          record.*member = db::ToTime(cell);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          record.*member = db::ToUint64(cell);
        } else {
          // Clamp into the field's width: a stored value never wraps silently.
          const std::int64_t v = db::ToInt64(cell);
          record.*member =
              static_cast<T>(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        }
      },
      field.member);
}

template <class R>
db::Value GetField(const R& record, const Field<R>& field) {
  return std::visit(
      [&](auto member) -> db::Value {
        using T = std::remove_cvref_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return record.*member;
        } else if constexpr (std::is_same_v<T, model::NullTime>) {
          return db::NullableTime(record.*member);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return static_cast<std::int64_t>(record.*member);
        } else {
          return static_cast<std::int64_t>(record.*member);
        }
      },
      field.member);
}

// Reads every row of a result into records, resolving the columns once.
template <class R>
std::vector<R> ReadAll(const db::Rows& rows) {
  const auto& fields = Mapping<R>::Fields();
  std::vector<const Field<R>*> by_column(rows.ColumnCount(), nullptr);
  for (std::size_t c = 0; c < rows.ColumnCount(); ++c) {
    for (const auto& f : fields) {
      if (f.column == rows.Columns()[c]) by_column[c] = &f;
    }
  }
  std::vector<R> out(rows.RowCount());
  for (std::size_t r = 0; r < out.size(); ++r) {
    for (std::size_t c = 0; c < by_column.size(); ++c) {
      if (by_column[c] != nullptr) SetField(out[r], *by_column[c], rows.At(r, c));
    }
  }
  return out;
}

// The first row as a record; an empty record when there is none.
template <class R>
R ReadFirst(const db::Rows& rows) {
  if (rows.Empty()) return R{};
  // Only the first row is converted.
  const auto& fields = Mapping<R>::Fields();
  R out{};
  for (std::size_t c = 0; c < rows.ColumnCount(); ++c) {
    for (const auto& f : fields) {
      if (f.column == rows.Columns()[c]) SetField(out, f, rows.At(0, c));
    }
  }
  return out;
}

// "INSERT INTO <table> (`id`,`created_at`,...) VALUES (?,?,...)" without id,
// and the record's values in the same order.
template <class R>
const std::string& InsertSql() {
  static const std::string sql = [] {
    std::string cols, marks;
    for (const auto& f : Mapping<R>::Fields()) {
      if (f.column == "id") continue;
      if (!cols.empty()) {
        cols += ',';
        marks += ',';
      }
      cols += '`';
      cols += f.column;
      cols += '`';
      marks += '?';
    }
    return "INSERT INTO `" + std::string(Mapping<R>::kTable) + "` (" + cols + ") VALUES (" + marks + ")";
  }();
  return sql;
}

template <class R>
db::Params InsertParams(const R& record) {
  db::Params params;
  for (const auto& f : Mapping<R>::Fields()) {
    if (f.column != "id") params.push_back(GetField(record, f));
  }
  return params;
}

// The columns every table shares; they are written by the stores, never
// taken from a caller's record or column map.
inline bool IsCommonColumn(std::string_view column) {
  return column == "id" || column == "created_at" || column == "updated_at" || column == "deleted_at";
}

// The zero value of a column: NULL, 0 or the empty text (a time, once
// present, is never zero).
inline bool IsZeroValue(const db::Value& v) {
  if (std::holds_alternative<db::Null>(v)) return true;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n == 0;
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  return false;
}

// An update of the live row whose `key_column` is `key`: every data column of
// `record` whose value is not zero, then `updated_at` = now.
//   UPDATE `<table>` SET `c1`=?,...,`updated_at`=? WHERE <key_column> = ? AND `<table>`.`deleted_at` IS NULL
struct Statement {
  std::string sql;
  db::Params params;
};
template <class R>
Statement UpdateNonZeroColumns(const R& record, std::string_view key_column, const std::string& key) {
  const std::string table(Mapping<R>::kTable);
  Statement out{"UPDATE `" + table + "` SET ", {}};
  for (const auto& f : Mapping<R>::Fields()) {
    if (IsCommonColumn(f.column) || f.column == key_column) continue;
    db::Value v = GetField(record, f);
    if (IsZeroValue(v)) continue;
    out.sql += '`';
    out.sql += f.column;
    out.sql += "`=?,";
    out.params.push_back(std::move(v));
  }
  out.sql += "`updated_at`=? WHERE ";
  out.sql += key_column;
  out.sql += " = ? AND `" + table + "`.`deleted_at` IS NULL";
  out.params.emplace_back(db::Now());
  out.params.emplace_back(key);
  return out;
}

// Inserts a record with created_at and updated_at set to now and deleted_at
// NULL, and copies the assigned id back into it.
template <class R>
Result<db::ExecResult> InsertRecord(db::Handle& handle, R& record,
                                    std::source_location where = std::source_location::current()) {
  const auto now = db::Now();
  record.CreatedAt = now;
  record.UpdatedAt = now;
  record.DeletedAt.reset();
  auto r = handle.Exec(InsertSql<R>(), InsertParams(record), where);
  if (r) record.ID = r->insert_id;
  return r;
}

// The INSERT of `rows` records in one statement: the values of each record,
// bound, one group after the other.
template <class R>
std::string InsertManySql(std::size_t rows) {
  const std::string& one = InsertSql<R>();
  const std::string group = one.substr(one.rfind(" VALUES ") + 8);  // "(?,...,?)"
  std::string sql = one;
  sql.reserve(one.size() + (rows - 1) * (group.size() + 1));
  for (std::size_t r = 1; r < rows; ++r) {
    sql += ',';
    sql += group;
  }
  return sql;
}

// How many records the next INSERT of a run of `left` writes: the largest of
// 64, 32, 16, 8, 4, 3, 2, 1 that fits, so that any run is written by a few
// statements of a few shapes, which the prepared-statement cache keeps.
inline std::size_t InsertChunk(std::size_t left) {
  for (std::size_t size : {64, 32, 16, 8, 4, 3, 2}) {
    if (left >= size) return size;
  }
  return 1;
}

// Inserts `records` in their order, as many per statement as InsertChunk
// says, with created_at and updated_at set to now and deleted_at NULL. The
// assigned ids are not copied back: the rows of one statement get theirs
// from the server in one go.
template <class R>
Status InsertRecords(db::Handle& handle, std::span<R> records,
                     std::source_location where = std::source_location::current()) {
  const auto now = db::Now();
  for (std::size_t first = 0; first < records.size();) {
    const std::size_t rows = InsertChunk(records.size() - first);
    db::Params params;
    for (std::size_t r = first; r < first + rows; ++r) {
      R& record = records[r];
      record.CreatedAt = now;
      record.UpdatedAt = now;
      record.DeletedAt.reset();
      db::Params one = InsertParams(record);
      params.insert(params.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    auto r = handle.Exec(InsertManySql<R>(rows), params, where);
    if (!r) return Fail(r.error());
    first += rows;
  }
  return Ok();
}

#define ARTSHOW_COMMON_FIELDS(R)                                                                                   \
  Field<R>{"id", &R::ID}, Field<R>{"created_at", &R::CreatedAt}, Field<R>{"updated_at", &R::UpdatedAt}, Field<R> { \
    "deleted_at", &R::DeletedAt                                                                                    \
  }

template <>
struct Mapping<model::ArtShow> {
  static constexpr std::string_view kTable = "art_show";
  static std::span<const Field<model::ArtShow>> Fields() {
    using R = model::ArtShow;
    static const Field<R> fields[] = {
        ARTSHOW_COMMON_FIELDS(R),
        {"show_uid", &R::ShowUID},
        {"show_seq", &R::ShowSeq},
        {"show_name", &R::ShowName},
        {"artist_name", &R::ArtistName},
        {"artist_uid", &R::ArtistUID},
        {"artwork_num", &R::ArtworkNum},
        {"ruler", &R::Ruler},
        {"price", &R::Price},
        {"reward", &R::Reward},
        {"create_time", &R::CreateTime},
        {"operator", &R::Operator},
        {"is_show", &R::IsShow},
    };
    return fields;
  }
};

template <>
struct Mapping<model::ArtShowRes> {
  static constexpr std::string_view kTable = "";  // read model only
  static std::span<const Field<model::ArtShowRes>> Fields() {
    using R = model::ArtShowRes;
    static const Field<R> fields[] = {
        {"show_uid", &R::ShowUID},     {"show_seq", &R::ShowSeq},
        {"show_name", &R::ShowName},   {"artist_name", &R::ArtistName},
        {"artist_uid", &R::ArtistUID}, {"artwork_num", &R::ArtworkNum},
        {"ruler", &R::Ruler},          {"price", &R::Price},
        {"reward", &R::Reward},        {"create_time", &R::CreateTime},
        {"operator", &R::Operator},    {"is_show", &R::IsShow},
        {"address", &R::Address},      {"show_time", &R::ShowTime},
    };
    return fields;
  }
};

template <>
struct Mapping<model::ArtworkPrice> {
  static constexpr std::string_view kTable = "artwork_price";
  static std::span<const Field<model::ArtworkPrice>> Fields() {
    using R = model::ArtworkPrice;
    static const Field<R> fields[] = {
        ARTSHOW_COMMON_FIELDS(R),
        {"artwork_price_uid", &R::ArtworkPriceUID},
        {"show_uid", &R::ShowUID},
        {"artwork_uid", &R::ArtworkUID},
        {"tfnum", &R::Tfnum},
        {"artwork_name", &R::ArtworkName},
        {"artist_name", &R::ArtistName},
        {"small_pic", &R::SmallPic},
        {"price", &R::Price},
        {"ruler_price", &R::RulerPrice},
        {"length", &R::Length},
        {"width", &R::Width},
        {"ruler", &R::Ruler},
        {"artwork_price", &R::ArtworkPrice},
        {"market_price", &R::MarketPrice},
        {"copyright_price", &R::CopyrightPrice},
        {"artist_price", &R::ArtistPrice},
        {"float_price", &R::FloatPrice},
        {"reward", &R::Reward},
        {"sale_address", &R::SaleAddress},
    };
    return fields;
  }
};

template <>
struct Mapping<model::ShowApply> {
  static constexpr std::string_view kTable = "show_apply";
  static std::span<const Field<model::ShowApply>> Fields() {
    using R = model::ShowApply;
    static const Field<R> fields[] = {
        ARTSHOW_COMMON_FIELDS(R),
        {"apply_uid", &R::ApplyUID},
        {"apply_seq", &R::ApplySeq},
        {"applicant", &R::Applicant},
        {"applicant_id", &R::ApplicantID},
        {"num", &R::Num},
        {"apply_time", &R::ApplyTime},
        {"status", &R::Status},
        {"remark", &R::Remark},
    };
    return fields;
  }
};

template <>
struct Mapping<model::ShowRel> {
  static constexpr std::string_view kTable = "show_rel";
  static std::span<const Field<model::ShowRel>> Fields() {
    using R = model::ShowRel;
    static const Field<R> fields[] = {
        ARTSHOW_COMMON_FIELDS(R),    {"show_rel_uid", &R::ShowRelUID},
        {"show_uid", &R::ShowUID},   {"apply_uid", &R::ApplyUID},
        {"index", &R::Index},        {"address", &R::Address},
        {"show_time", &R::ShowTime},
    };
    return fields;
  }
};

template <>
struct Mapping<model::SaleAddress> {
  static constexpr std::string_view kTable = "sale_address";
  static std::span<const Field<model::SaleAddress>> Fields() {
    using R = model::SaleAddress;
    static const Field<R> fields[] = {
        ARTSHOW_COMMON_FIELDS(R), {"address", &R::Address},  {"parent_name", &R::ParentName},
        {"level", &R::Level},     {"store_id", &R::StoreID},
    };
    return fields;
  }
};

#undef ARTSHOW_COMMON_FIELDS

}  // namespace artshow::dao
