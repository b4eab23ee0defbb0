#pragma once
// The benchmark's data set and workload, shared by the load generator (calls
// through gRPC) and the direct driver (the same operations in-process on the
// database pool), so that both send the same requests with the same values.
//
// The data set is made by bench/seed.sql. Every identifier there is a
// formula of a row number, repeated here, so requests can name existing rows
// without reading the database first.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/error.h"
#include "host/service_base.h"

namespace artshow::bench {

// Sizes derived from the number of packages, as bench/seed.sql derives them.
struct DataSet {
  std::int64_t packages = 10'000;

  std::int64_t Artists() const { return packages / 10 > 0 ? packages / 10 : 1; }
  std::int64_t Artworks() const { return packages * 5; }
  // Every third package (3, 6, 9, ...) is linked into an application.
  std::int64_t LinkedPackages() const { return packages / 3; }
  // Each application links three consecutive linked packages; the last one
  // may link fewer.
  std::int64_t Applications() const { return (LinkedPackages() + 2) / 3; }
  std::int64_t FullApplications() const { return LinkedPackages() / 3; }
  // Packages that DelShow may remove: live and not in use (statuses 1 and
  // 2), numbered 0.. in package order.
  std::int64_t RemovablePackages() const;
  std::int64_t RemovablePackage(std::int64_t index) const;
};

// Identifiers of seeded rows: 36 characters, shaped like version-4 UUIDs.
std::string ShowUID(std::int64_t package);
std::string ArtistUID(std::int64_t artist);
std::string ArtworkPriceUID(std::int64_t artwork);
std::string ArtworkUID(std::int64_t artwork);
std::string ApplyUID(std::int64_t application);
std::string ShowRelUID(std::int64_t link);

// Seeded column values that requests repeat.
std::int64_t ArtistOf(const DataSet& data, std::int64_t package);
std::int32_t StatusOf(std::int64_t package);  // 1, 2 or 3 (3: linked)
bool IsRemoved(std::int64_t package);
std::int64_t PriceOf(std::int64_t package);
std::int32_t ArtworkRuler(std::int64_t artwork_in_package);  // 1..5 -> ruler
std::string LinkAddress(std::int64_t link);
std::string LinkShowTime(std::int64_t link);
std::int32_t ApplyStatusOf(std::int64_t application);

// One benchmarked method with its request maker.
struct Workload {
  std::string_view label;  // "ShowListWithRel+filters"
  std::string_view rpc;    // "ShowListWithRel"
  bool writes;
  // The request of call number `call`: deterministic, so both drivers send
  // the same sequence. `tag` keeps names that must be unique apart between
  // runs and processes.
  std::unique_ptr<google::protobuf::Message> (*make)(const DataSet& data, std::uint64_t call, std::string_view tag);
  // For a method whose calls each consume a row (DelShow): how many calls
  // stay distinct on the seeded data; calls beyond repeat earlier ones.
  // Null when calls never run out.
  std::int64_t (*distinct_calls)(const DataSet& data) = nullptr;
};

// Calls of a run beyond the distinct ones of its method (0 when none).
std::uint64_t CallsBeyondDistinct(const Workload& workload, const DataSet& data, std::uint64_t calls);

std::span<const Workload> Workloads();
const Workload* FindWorkload(std::string_view label);

// Calls the provider operation `rpc` in-process with `request` (which it may
// change, as an operation does). Returns the operation's error, or an error
// naming an unknown method.
Status CallDirect(host::ArtShowServiceBase& provider, std::string_view rpc, google::protobuf::Message& request);

}  // namespace artshow::bench
