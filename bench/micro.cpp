// artshow-bench-micro: CPU cost of the pieces of a call that do not touch the
// database: the price allocation and the decoding and encoding of the largest
// messages, the way the dispatch does them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/dispatch.h"
#include "host/wire.h"
#include "model/artwork_price.h"
#include "pb/artshow.pb.h"
#include "pricing/calc_price.h"

namespace {

using namespace artshow;

// Rulers cycle through 1, 2, 3, 4, so ten artworks add up to 23 and a hundred to 250. The result
// depends on n alone, which keeps runs comparable.
std::vector<model::ArtworkPrice> Artworks(int n) {
  std::vector<model::ArtworkPrice> artworks(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) artworks[static_cast<std::size_t>(i)].Ruler = 1 + i % 4;
  return artworks;
}

// CalcPrice over n artworks with mixed rulers; the package ruler count is
// their sum, the price one that leaves remainders in every step.
void BM_CalcPrice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Built once, before the timed loop, so filling the vector does not count towards the measured
  // time.
  std::vector<model::ArtworkPrice> artworks = Artworks(n);
  std::int32_t ruler = 0;
  for (const auto& a : artworks) ruler += a.Ruler;
  for (auto _ : state) {
    pricing::CalcPrice(1'000'019, ruler, artworks);
    // Handing out the pointer and then clobbering memory makes the optimizer assume the artworks
    // are read after each pass. Without the pair it could drop stores whose values nothing here
    // looks at.
    benchmark::DoNotOptimize(artworks.data());
    benchmark::ClobberMemory();
  }
  // Counts artworks, not calls, so the rates for 1, 10 and 100 artworks can be compared directly:
  // a falling rate means the cost per artwork grows with the package.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CalcPrice)->Arg(1)->Arg(10)->Arg(100);

// The largest request: a package with n artworks, every text field filled.
std::string SaveShowReqWire(int n) {
  ::ArtShow::SaveShowReq req;
  req.set_showname("Spring exhibition of the northern school, second hall");
  req.set_artistname("Artist 1234");
  req.set_artistuid("5a000000-0000-4000-8000-000000001234");
  req.set_artworknum(n);
  req.set_ruler(4 * n);
  req.set_price(1'000'000);
  req.set_isshow(1);
  req.set_createtime("2024-06-01 10:00:00");
  // The trailing underscore comes from protobuf's C++ generator, since operator is a keyword in
  // C++.
  req.set_operator_("operator-7");
  req.set_showseq("T");
  req.set_showuid("5b000000-0000-4000-8000-000000009999");
  for (int i = 0; i < n; ++i) {
    auto* a = req.add_artwork();
    // Starting at 10000 keeps the number at five digits for n up to 90000, so each uid has the
    // usual 36 characters and the message size does not jump with i.
    a->set_artworkpriceuid("5c000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    a->set_showuid("5b000000-0000-4000-8000-000000009999");
    a->set_artworkuid("5d000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    // The Chinese characters take three bytes each in UTF-8, so the text is not plain ASCII and
    // string handling sees multi-byte sequences.
    a->set_artworkname("墨竹图 " + std::to_string(i));
    a->set_artistname("Artist 1234");
    a->set_length(60 + i);
    a->set_width(40 + i);
    a->set_ruler(1 + i % 4);
    a->set_smallpic("https://img.example/artworks/" + std::to_string(i) + "/small.jpg");
    a->set_tfnum("TF" + std::to_string(100000 + i));
  }
  return req.SerializeAsString();
}

void BM_DecodeSaveShowReq(benchmark::State& state) {
  // The wire form is prepared outside the loop; the timed part starts from bytes, as a received
  // call does.
  const std::string wire = SaveShowReqWire(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ::ArtShow::SaveShowReq req;
    // The request is declared inside the loop, so each pass decodes into an empty message and pays
    // for its allocations and destruction too. A reused message would keep its buffers and look
    // cheaper.
    auto ok = host::DecodeRequest(wire, req);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_DecodeSaveShowReq)->Arg(10)->Arg(100);

// The largest listing reply: a page of n packages with place and time.
::ArtShow::ShowListRes ShowListPage(int n) {
  ::ArtShow::ShowListRes res;
  // The totals are fixed and independent of n: they stand for the whole listing, while only n rows
  // are on the page.
  res.set_total(1'000'000);
  res.set_totalpackagenum(333'000);
  res.set_totalartistnum(100'000);
  for (int i = 0; i < n; ++i) {
    auto* d = res.add_data();
    d->set_showuid("5b000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    d->set_showseq("AS24" + std::to_string(1000000 + i));
    d->set_showname("春季画展 " + std::to_string(i));
    d->set_artistname("Artist " + std::to_string(i));
    d->set_artistuid("5a000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    d->set_artworknum(5);
    d->set_ruler(10);
    d->set_price(25'000);
    d->set_reward(300);
    d->set_createtime("2024-01-01 10:00:00");
    d->set_operator_("operator-7");
    d->set_isshow(3);
    d->set_showtime("2024-03-01 10:00:00");
    d->set_address("Hall 12, City 3");
  }
  return res;
}

// The artworks of a package as ShowArtworkInfo and ArtworkPriceList answer.
::ArtShow::ShowArtworkDetailRes ArtworkPage(int n) {
  ::ArtShow::ShowArtworkDetailRes res;
  for (int i = 0; i < n; ++i) {
    auto* a = res.add_data();
    a->set_artworkpriceuid("5c000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    a->set_showuid("5b000000-0000-4000-8000-000000009999");
    a->set_artworkuid("5d000000-0000-4000-8000-0000000" + std::to_string(10000 + i));
    a->set_artworkname("墨竹图 " + std::to_string(i));
    a->set_artistname("Artist 1234");
    a->set_length(60);
    a->set_width(40);
    a->set_ruler(2);
    a->set_smallpic("https://img.example/artworks/" + std::to_string(i) + "/small.jpg");
    a->set_price(5000);
    a->set_rulerprice(2500);
    a->set_artworkprice(4750);
    a->set_copyrightprice(250);
    a->set_tfnum("TF" + std::to_string(100000 + i));
    a->set_reward("120");
    a->set_saleaddress("Store 5");
  }
  return res;
}

// Encoding alone.
template <class Make>
void Encode(benchmark::State& state, Make make) {
  // The maker runs once, before timing, and the same constant reply is encoded in each pass.
  const auto reply = make(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string per pass includes the cost of growing the output buffer in the measurement.
    std::string wire;
    reply.SerializeToString(&wire);
    // The string dies with the pass, so its size is carried out for the throughput figure below.
    // It is the same in each pass because the reply does not change.
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Encoding as the dispatch does it: encode, then walk the encoded reply for
// strings that are not UTF-8.
template <class Make>
void EncodeChecked(benchmark::State& state, Make make) {
  const auto reply = make(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string wire;
    reply.SerializeToString(&wire);
    // The walk works on the encoded bytes, so it must follow the encoding; the descriptor tells it
    // which fields are strings. Apart from this step the loop does the work of Encode, so the time
    // difference between the two is roughly the cost of the check.
    auto bad = host::FindInvalidUtf8(wire, *reply.GetDescriptor());
    bytes = wire.size();
    benchmark::DoNotOptimize(bad);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_EncodeShowListRes(benchmark::State& state) { Encode(state, ShowListPage); }
void BM_EncodeShowListRes_Checked(benchmark::State& state) { EncodeChecked(state, ShowListPage); }
void BM_EncodeShowArtworkDetailRes(benchmark::State& state) { Encode(state, ArtworkPage); }
void BM_EncodeShowArtworkDetailRes_Checked(benchmark::State& state) { EncodeChecked(state, ArtworkPage); }
// Plain and checked variants of a reply use the same sizes, so their results can be subtracted
// pairwise. Change the arguments of both together.
BENCHMARK(BM_EncodeShowListRes)->Arg(10)->Arg(100);
BENCHMARK(BM_EncodeShowListRes_Checked)->Arg(10)->Arg(100);
BENCHMARK(BM_EncodeShowArtworkDetailRes)->Arg(5)->Arg(100);
BENCHMARK(BM_EncodeShowArtworkDetailRes_Checked)->Arg(5)->Arg(100);

}  // namespace

// Supplies main, which parses the library's own flags and runs what the BENCHMARK lines registered
// during static initialization.
BENCHMARK_MAIN();
