/*
 * Builds the requests the benchmark drivers send and can run them against a service object in the
 * same process. The seeded data is described by formulas over row numbers, so a request can name
 * rows and repeat their stored values without querying the database. A driver finds a workload by
 * its label, has its maker build a message from the data set, the call number and a tag, and may
 * pass that message with the workload's RPC name to CallDirect. Nothing here keeps mutable state:
 * equal inputs give equal requests. The formulas must stay in step with the seeded rows, or
 * requests would name wrong rows or change them.
 */
#include "workload.h"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pb/artshow.pb.h"

namespace artshow::bench {
namespace {

// A well-mixed 64-bit value of the call number, so calls spread evenly over
// the rows while staying reproducible.
std::uint64_t Mix(std::uint64_t x) {
  // Unsigned arithmetic wraps by definition here. Each step can be undone (an addition, a
  // shift-xor, a product with an odd constant), so different inputs never give the same result.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A number in 1..n picked by call number and a salt per use.
std::int64_t Pick(std::uint64_t call, std::uint64_t salt, std::int64_t n) {
  // Also catches zero and negative n, where the modulo below would divide by zero or by a huge
  // unsigned value.
  if (n <= 1) return 1;
  // The salt goes in before mixing, so one call picks unrelated rows for different uses. Different
  // calls may still pick the same row; use a permutation, as MakeDelShow does, where rows must be
  // distinct.
  return static_cast<std::int64_t>(Mix(call * 0x100000001b3ULL + salt) % static_cast<std::uint64_t>(n)) + 1;
}

// Pads the number to twelve digits: head 5b000000 and 42 give
// 5b000000-0000-4000-8000-000000000042.
std::string Uid(std::string_view head, std::int64_t n) { return fmt::format("{}-0000-4000-8000-{:012d}", head, n); }

std::string ArtistName(std::int64_t artist) { return fmt::format("Artist {}", artist); }

// A live package picked by call number.
std::int64_t LivePackage(const DataSet& data, std::uint64_t call, std::uint64_t salt) {
  std::int64_t s = Pick(call, salt, data.packages);
  // Removed packages lie 300 apart, so a neighbour is always live. The next one is taken unless
  // the pick is the last package: with 50 packages, 50 becomes 49.
  if (IsRemoved(s)) s = s < data.packages ? s + 1 : s - 1;
  return s;
}

// The seeded statuses and removals repeat every 300 packages. Of each 300,
// 199 are removable: the 200 of statuses 1 and 2 less the removed one at 50.
constexpr std::int64_t kPeriod = 300;
constexpr std::int64_t kRemovablePerPeriod = 199;

// The offset in 1..300 of the j-th removable package of a period: the j-th
// number not divisible by 3, passing over 50 (the 34th of them).
std::int64_t RemovableOffset(std::int64_t j) {
  // Here j counts from 0. Index 32 gives 49; index 33 would give 50, so it moves on to 34 and
  // gives 52. The last index, 198, becomes 199 and gives 299.
  if (j >= 33) ++j;
  return 3 * (j / 2) + j % 2 + 1;
}

// Moves a concrete request to the heap and returns it as the base type the makers share. Callers
// pass std::move, otherwise the parameter would be a full copy.
template <class T>
std::unique_ptr<google::protobuf::Message> Own(T message) {
  return std::make_unique<T>(std::move(message));
}

// --- request makers ------------------------------------------------------------

std::unique_ptr<google::protobuf::Message> MakeShowList(const DataSet&, std::uint64_t call, std::string_view) {
  ::ArtShow::ShowListReq req;
  // Pages 1 to 10 of ten rows each, so the calls stay within the first 100 rows of the listing.
  // The salt 1 is used by this maker alone, as the others have theirs.
  req.set_page(static_cast<std::int32_t>(Pick(call, 1, 10)));
  req.set_pagesize(10);
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowListFiltered(const DataSet& data, std::uint64_t call,
                                                                std::string_view) {
  ::ArtShow::ShowListReq req;
  req.set_page(1);
  req.set_pagesize(10);
  req.set_artistname(ArtistName(Pick(call, 2, data.Artists())));
  // PriceOf gives 20,000 to 40,000 for packages whose number modulo 50 is 10 to 30, so the range
  // is selective without being empty on a full data set.
  req.set_startprice(20'000);
  req.set_endprice(40'000);
  req.add_isshow(2);
  req.add_isshow(3);
  return Own(std::move(req));
}

// The unfiltered listing restricted to two statuses, one linked and one not.
std::unique_ptr<google::protobuf::Message> MakeShowListByStatus(const DataSet&, std::uint64_t call, std::string_view) {
  ::ArtShow::ShowListReq req;
  req.set_page(static_cast<std::int32_t>(Pick(call, 13, 10)));
  req.set_pagesize(10);
  // Status 3 is the linked one: the stored links name packages 3, 6, 9 and so on, and StatusOf
  // gives 3 for just those.
  req.add_isshow(2);
  req.add_isshow(3);
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowDetail(const DataSet& data, std::uint64_t call, std::string_view) {
  ::ArtShow::ShowDetailReq req;
  // Picks from all packages, not through LivePackage, so about one call in 300 names a removed
  // one.
  req.add_showuid(ShowUID(Pick(call, 3, data.packages)));
  return Own(std::move(req));
}

// ShowDetail of no package answers without a database statement: the cost of
// the RPC layer alone.
std::unique_ptr<google::protobuf::Message> MakeEmptyShowDetail(const DataSet&, std::uint64_t, std::string_view) {
  return Own(::ArtShow::ShowDetailReq());
}

std::unique_ptr<google::protobuf::Message> MakeQueryShowStatus(const DataSet& data, std::uint64_t call,
                                                               std::string_view) {
  ::ArtShow::ShowStatusReq req;
  req.add_showuid(ShowUID(Pick(call, 4, data.packages)));
  return Own(std::move(req));
}

// What a list page asks: calls alternate between one package and five, each
// call naming packages of its own.
std::unique_ptr<google::protobuf::Message> MakeQueryShowStatusMixed(const DataSet& data, std::uint64_t call,
                                                                    std::string_view) {
  ::ArtShow::ShowStatusReq req;
  const std::uint64_t uids = call % 2 == 0 ? 1 : 5;
  // A salt per position gives each uid its own pick; on a small data set two of the five can still
  // coincide.
  for (std::uint64_t k = 0; k < uids; ++k) req.add_showuid(ShowUID(Pick(call, 20 + k, data.packages)));
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowArtworkInfo(const DataSet& data, std::uint64_t call,
                                                               std::string_view) {
  ::ArtShow::ArtworkDetailReq req;
  req.set_showuid(ShowUID(Pick(call, 5, data.packages)));
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeArtworkPrice(const DataSet& data, std::uint64_t call, std::string_view) {
  ::ArtShow::ArtworkPriceReq req;
  req.set_artworkuid(ArtworkUID(Pick(call, 6, data.Artworks())));
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeApplyList(const DataSet&, std::uint64_t call, std::string_view) {
  ::ArtShow::ApplyListReq req;
  req.set_page(static_cast<std::int32_t>(Pick(call, 7, 10)));
  req.set_pagesize(10);
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowListWithApply(const DataSet&, std::uint64_t call, std::string_view) {
  ::ArtShow::ShowListReq req;
  req.set_page(static_cast<std::int32_t>(Pick(call, 11, 10)));
  req.set_pagesize(10);
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowListForArtwork(const DataSet& data, std::uint64_t call,
                                                                  std::string_view) {
  ::ArtShow::ShowListForArtworkReq req;
  req.set_page(1);
  req.set_pagesize(10);
  req.set_artistuid(ArtistUID(Pick(call, 12, data.Artists())));
  return Own(std::move(req));
}

std::unique_ptr<google::protobuf::Message> MakeShowStatisticalInfo(const DataSet&, std::uint64_t, std::string_view) {
  ::ArtShow::ShowStatisticalInfoReq req;
  req.set_isshow(2);
  return Own(std::move(req));
}

// A new package of a known artist with 10 artworks (rulers adding up to the
// package's 20), under a name no other call uses.
std::unique_ptr<google::protobuf::Message> MakeCreateShow(const DataSet& data, std::uint64_t call,
                                                          std::string_view tag) {
  static constexpr std::int32_t kRulers[10] = {1, 2, 3, 2, 1, 2, 3, 2, 2, 2};
  const std::int64_t artist = Pick(call, 8, data.Artists());
  ::ArtShow::SaveShowReq req;
  // The call number separates calls within a run and the tag separates runs, so repeating a run
  // with the same tag on the same database repeats its names.
  req.set_showname(fmt::format("New package {}-{}", tag, call));
  req.set_artistname(ArtistName(artist));
  req.set_artistuid(ArtistUID(artist));
  req.set_artworknum(10);
  req.set_ruler(20);
  req.set_price(100'000);
  req.set_isshow(1);
  req.set_createtime("2024-06-01 10:00:00");
  req.set_operator_("bench");
  req.set_showseq("T");
  for (int k = 0; k < 10; ++k) {
    ::ArtShow::ArtworkDetail* a = req.add_artwork();
    // Tag, call and position together keep the artwork uids distinct as well.
    a->set_artworkuid(fmt::format("new-artwork-{}-{}-{}", tag, call, k));
    a->set_artworkname(fmt::format("New artwork {}", k + 1));
    a->set_artistname(ArtistName(artist));
    a->set_length(60 + k);
    a->set_width(40 + k);
    a->set_ruler(kRulers[k]);
    a->set_smallpic("https://img.example/new.jpg");
    a->set_tfnum(fmt::format("TF-{}-{}", call, k));
  }
  return Own(std::move(req));
}

// Re-prices a stored package over its five stored artworks with the values
// it already has, so the data set stays as seeded.
std::unique_ptr<google::protobuf::Message> MakeUpdateShow(const DataSet& data, std::uint64_t call, std::string_view) {
  // Avoids removed packages, since this request is meant to rewrite a package that is still there.
  const std::int64_t s = LivePackage(data, call, 9);
  const std::int64_t artist = ArtistOf(data, s);
  ::ArtShow::SaveShowReq req;
  req.set_showuid(ShowUID(s));
  req.set_showname(fmt::format("Package {}", s));
  req.set_artistname(ArtistName(artist));
  req.set_artistuid(ArtistUID(artist));
  req.set_artworknum(5);
  // The sum of the five rulers ArtworkRuler gives to each package: 1 + 2 + 2 + 2 + 3.
  req.set_ruler(10);
  req.set_price(PriceOf(s));
  req.set_isshow(StatusOf(s));
  // Package s owns five consecutive artwork numbers: package 3 has 11 to 15. Only the uid is set
  // on each artwork.
  for (int k = 1; k <= 5; ++k) req.add_artwork()->set_artworkpriceuid(ArtworkPriceUID((s - 1) * 5 + k));
  return Own(std::move(req));
}

// Names again the three links an application already has, with their
// stored place and time.
std::unique_ptr<google::protobuf::Message> MakeUpdateApply(const DataSet& data, std::uint64_t call, std::string_view) {
  const std::int64_t j = Pick(call, 10, std::max<std::int64_t>(data.FullApplications(), 1));
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(ApplyUID(j));
  req.set_status(ApplyStatusOf(j));
  req.set_num(3);
  // Application j holds links 3j-2 to 3j, and link m names package 3m. For j = 2 these are links
  // 4, 5, 6, packages 12, 15, 18 and indexes 0, 1, 2.
  for (std::int64_t m = 3 * (j - 1) + 1; m <= 3 * j; ++m) {
    ::ArtShow::ShowRel* rel = req.add_rel();
    rel->set_showuid(ShowUID(3 * m));
    rel->set_index(static_cast<std::int32_t>((m - 1) % 3));
    rel->set_address(LinkAddress(m));
    rel->set_showtime(LinkShowTime(m));
  }
  return Own(std::move(req));
}

// Removes one removable package; call k removes the k-th of a fixed
// permutation of them, so the first RemovablePackages() calls remove
// distinct packages spread over the table (bench_reset brings them back).
std::unique_ptr<google::protobuf::Message> MakeDelShow(const DataSet& data, std::uint64_t call, std::string_view) {
  // Must not be zero, as it is the divisor below. A data set of one package already has one
  // removable package.
  const auto removable = static_cast<std::uint64_t>(data.RemovablePackages());
  // Multiplying by a prime that does not divide the count permutes 0..count-1.
  const std::uint64_t stride = removable % 1'000'003 != 0 ? 1'000'003 : 998'244'353;
  // Both factors are reduced first, which keeps the product within 64 bits for counts below 2^32.
  // With 300 packages the count is 199 and the stride reduces to 28, so calls 0, 1, 2 get indexes
  // 0, 28, 56 and remove packages 1, 43, 86. Call 199 starts over at package 1.
  const std::uint64_t index = (call % removable) * (stride % removable) % removable;
  ::ArtShow::DelShowReq req;
  req.add_showuid(ShowUID(data.RemovablePackage(static_cast<std::int64_t>(index))));
  return Own(std::move(req));
}

// Wraps the member function as a plain function, so that its address can stand in the table.
std::int64_t RemovableCount(const DataSet& data) { return data.RemovablePackages(); }

// Each row gives the label, the RPC to call, a flag that is true for the rows that create, update
// or delete, and the maker. Labels must be unique because FindWorkload returns the first match,
// while several labels may share an RPC. Only DelShow has a count of distinct calls, since its
// requests use up their rows.
constexpr Workload kWorkloads[] = {
    {"ShowList", "ShowList", false, &MakeShowList},
    {"ShowListWithRel", "ShowListWithRel", false, &MakeShowList},
    {"ShowListWithRel+filters", "ShowListWithRel", false, &MakeShowListFiltered},
    {"ShowDetail", "ShowDetail", false, &MakeShowDetail},
    {"QueryShowStatus", "QueryShowStatus", false, &MakeQueryShowStatus},
    {"ShowArtworkInfo", "ShowArtworkInfo", false, &MakeShowArtworkInfo},
    {"QueryShowStatus+mixed", "QueryShowStatus", false, &MakeQueryShowStatusMixed},
    {"ArtworkPrice", "ArtworkPrice", false, &MakeArtworkPrice},
    {"ApplyList", "ApplyList", false, &MakeApplyList},
    {"CreateShow", "CreateShow", true, &MakeCreateShow},
    {"UpdateShow", "UpdateShow", true, &MakeUpdateShow},
    {"UpdateApply", "UpdateApply", true, &MakeUpdateApply},
    {"DelShow", "DelShow", true, &MakeDelShow, &RemovableCount},
    // The RPC layer alone, for comparison.
    {"RpcOnly", "ShowDetail", false, &MakeEmptyShowDetail},
    // Further listings, for the growth report.
    {"ShowListWithApply", "ShowListWithApply", false, &MakeShowListWithApply},
    {"ShowListForArtwork", "ShowListForArtwork", false, &MakeShowListForArtwork},
    {"ShowStatisticalInfo", "ShowStatisticalInfo", false, &MakeShowStatisticalInfo},
    {"ShowListWithRel+isshow", "ShowListWithRel", false, &MakeShowListByStatus},
};

// --- direct calls ----------------------------------------------------------------

using DirectFn = Status (*)(host::ArtShowServiceBase&, google::protobuf::Message&);

// Taking the operation as a template argument gives each RPC a function of the same plain type, so
// all fit in one table. The cast to Req is unchecked: the message must be of the request type of
// that RPC, which holds when both come from the same workload row.
template <class Req, class Res, Result<Res> (host::ArtShowServiceBase::*Operation)(const host::CallContext&, Req&)>
Status Direct(host::ArtShowServiceBase& provider, google::protobuf::Message& request) {
  const host::CallContext context;
  Result<Res> reply = (provider.*Operation)(context, static_cast<Req&>(request));
  // Only success or the error is passed on; the reply itself is dropped when the function returns.
  if (!reply) return Fail(std::move(reply.error()));
  return Ok();
}

struct DirectEntry {
  std::string_view rpc;
  DirectFn call;
};

// ARTSHOW_METHODS applies this to each method, so the name and the types of an entry come from one
// list and cannot drift apart. The comma at the end separates the entries.
#define ARTSHOW_BENCH_DIRECT(Method, Req, Res) \
  DirectEntry{#Method, &Direct<::ArtShow::Req, ::ArtShow::Res, &host::ArtShowServiceBase::Method>},
constexpr DirectEntry kDirect[] = {ARTSHOW_METHODS(ARTSHOW_BENCH_DIRECT)};
#undef ARTSHOW_BENCH_DIRECT

}  // namespace

std::int64_t DataSet::RemovablePackages() const {
  // For 10,000 packages there are 33 full periods, 33 * 199 = 6567, and a rest of 100. Of those,
  // 100 - 33 = 67 are not divisible by 3, less the one at 50, which makes 6633 in total.
  const std::int64_t rest = packages % kPeriod;
  return packages / kPeriod * kRemovablePerPeriod + (rest - rest / 3) - (rest >= 50 ? 1 : 0);
}

std::int64_t DataSet::RemovablePackage(std::int64_t index) const {
  // The index counts from 0 and the package from 1: index 199 opens the second period and gives
  // 301. An index of RemovablePackages() or more would name a package past the end of the data
  // set.
  return index / kRemovablePerPeriod * kPeriod + RemovableOffset(index % kRemovablePerPeriod);
}

std::uint64_t CallsBeyondDistinct(const Workload& workload, const DataSet& data, std::uint64_t calls) {
  if (workload.distinct_calls == nullptr) return 0;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // number and hide the excess.
  const auto distinct = static_cast<std::uint64_t>(std::max<std::int64_t>(workload.distinct_calls(data), 0));
  // The comparison guards the unsigned subtraction. With 6633 distinct calls, 7000 calls give 367
  // beyond.
  return calls > distinct ? calls - distinct : 0;
}

// Each kind of row has its own head, so package 7 and artist 7 never share a uid.
std::string ShowUID(std::int64_t package) { return Uid("5b000000", package); }
std::string ArtistUID(std::int64_t artist) { return Uid("5a000000", artist); }
std::string ArtworkPriceUID(std::int64_t artwork) { return Uid("5c000000", artwork); }
std::string ArtworkUID(std::int64_t artwork) { return Uid("5d000000", artwork); }
std::string ApplyUID(std::int64_t application) { return Uid("5e000000", application); }
std::string ShowRelUID(std::int64_t link) { return Uid("5f000000", link); }

// Deals packages to artists in turn: with 100 artists, package 250 belongs to artist 50. The
// number of artists must not be zero.
std::int64_t ArtistOf(const DataSet& data, std::int64_t package) { return (package - 1) % data.Artists() + 1; }

std::int32_t StatusOf(std::int64_t package) {
  switch (package % 3) {
    case 0:
      return 3;
    case 1:
      return 1;
    default:
      return 2;
  }
}

// True for 50, 350, 650 and so on. LivePackage, kPeriod and RemovableOffset rely on this pattern,
// so they have to change with it.
bool IsRemoved(std::int64_t package) { return package % 300 == 50; }

// Prices run from 10,000 to 59,000 and repeat every 50 packages; package 50 itself is back at
// 10,000.
std::int64_t PriceOf(std::int64_t package) { return 10'000 + (package % 50) * 1'000; }

std::int32_t ArtworkRuler(std::int64_t k) {
  static constexpr std::int32_t kRulers[5] = {1, 2, 2, 2, 3};
  // Artwork numbers start at 1, so each package's five artworks run through the whole table once.
  return kRulers[(k - 1) % 5];
}

// The pair repeats only after 140 links, as 20 and 7 have no common factor.
std::string LinkAddress(std::int64_t link) { return fmt::format("Hall {}, City {}", link % 20, link % 7); }

std::string LinkShowTime(std::int64_t link) {
  using namespace std::chrono;
  // One hour per link after midnight of March 1: link 25 gives 2024-03-02 01:00:00. System time
  // carries no local zone, so the text is the same on each machine.
  const sys_seconds t = sys_days(year(2024) / March / 1) + hours(link);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", t);
}

std::int32_t ApplyStatusOf(std::int64_t application) { return application % 2 == 0 ? 2 : 1; }

std::span<const Workload> Workloads() { return kWorkloads; }

const Workload* FindWorkload(std::string_view label) {
  // The projection compares the label, not the RPC name, and an unknown label gives a null
  // pointer. A found pointer refers to the static table and stays valid for the whole run.
  auto it = std::ranges::find(kWorkloads, label, &Workload::label);
  return it == std::end(kWorkloads) ? nullptr : &*it;
}

Status CallDirect(host::ArtShowServiceBase& provider, std::string_view rpc, google::protobuf::Message& request) {
  // Looks up the RPC name, not the workload label: RpcOnly is not found here, its RPC ShowDetail
  // is. An unknown name fails before the provider is called.
  auto it = std::ranges::find(kDirect, rpc, &DirectEntry::rpc);
  if (it == std::end(kDirect)) return Fail("unknown method " + std::string(rpc));
  return it->call(provider, request);
}

}  // namespace artshow::bench
