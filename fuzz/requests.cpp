// libFuzzer target over what every call goes through before any database
// work: the decoding of its request payload, the UTF-8 walk that names a bad
// string, and the method's request check.
//
// An input is one selector byte and the request payload as it arrives on the
// wire. The selector's remainder modulo the number of methods is the index in
// the dispatch table; the parity of its quotient chooses small request limits
// (so that short inputs reach the refusals of long lists) or the defaults.
// A crash, a sanitizer report or a broken expectation (an abort naming it) is
// a finding.
//
// `artshow-fuzz-requests --write-seeds DIR` writes a starting corpus instead
// and exits: for every method an empty request, a request with every field
// set and one entry per list, and one whose lists exceed the small limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/error.h"
#include "controller/request_checks.h"
#include "host/dispatch.h"
#include "host/service_base.h"
#include "host/wire.h"

namespace {

using artshow::Status;
using artshow::RequestLimits;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr RequestLimits kSmallLimits{.max_artworks = 3, .max_list_ids = 3, .max_statuses = 2};
constexpr RequestLimits kDefaultLimits{};

// A broken expectation: name it, then abort so that libFuzzer keeps the input.
void Expect(bool holds, std::string_view method, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken expectation in %.*s: %s\n", static_cast<int>(method.size()), method.data(), what);
  std::abort();
}

bool SameVerdict(const Status& a, const Status& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() || (a.error().message == b.error().message && a.error().code == b.error().code &&
                           a.error().db_errno == b.error().db_errno);
}

// The walk must accept what the decoder accepts: the reply encoder relies on
// it to catch invalid strings, and a walk that gave up on a well-formed
// message would let them through.
bool WalkFindsNothing(std::string_view wire, const Descriptor& type) {
  auto bad = artshow::host::FindInvalidUtf8(wire, type);
  return bad && bad->empty();
}

template <class Req, Status (*Check)(const Req&, const RequestLimits&)>
void Exercise(std::string_view method, std::string_view payload, const RequestLimits& limits) {
  Req request;
  const Status decoded = artshow::host::DecodeRequest(payload, request);
  const bool walk_clean = WalkFindsNothing(payload, *Req::descriptor());
  if (!decoded) {
    Expect(decoded.error().code == artshow::ErrorCode::kInternal &&
               decoded.error().message.starts_with(artshow::host::kUnmarshalPrefix),
           method, "a refused payload fails with INTERNAL and the unmarshalling prefix");
    return;
  }
  Expect(walk_clean, method, "the UTF-8 walk accepts a payload that decodes");
  const Status verdict = Check(request, limits);

  std::string wire;
  Expect(request.SerializeToString(&wire), method, "a decoded request encodes");
  Expect(WalkFindsNothing(wire, *Req::descriptor()), method, "the UTF-8 walk accepts a re-encoded request");
  Req copy;
  Expect(artshow::host::DecodeRequest(wire, copy).has_value(), method, "a re-encoded request decodes");
  Expect(google::protobuf::util::MessageDifferencer::Equals(request, copy), method,
         "a re-encoded request decodes to an equal message");
  Expect(SameVerdict(verdict, Check(copy, limits)), method, "the check gives the same verdict on the copy");
}

// Sets every field of `message`: strings to short texts (some not ASCII),
// numbers to small positive values, lists to `entries` entries, nested
// messages alike.
void Fill(Message& message, int entries, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    const int count = field->is_repeated() ? entries : 1;
    for (int n = 1; n <= count; ++n) {
      const bool list = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string text = field->name() + "-" + std::to_string(n) + (n % 2 == 0 ? "-画" : "");
          list ? reflection.AddString(&message, field, std::move(text))
               : reflection.SetString(&message, field, std::move(text));
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32:
          list ? reflection.AddInt32(&message, field, n) : reflection.SetInt32(&message, field, n);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          list ? reflection.AddInt64(&message, field, 100 * n) : reflection.SetInt64(&message, field, 100 * n);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          list ? reflection.AddUInt32(&message, field, n) : reflection.SetUInt32(&message, field, n);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          list ? reflection.AddUInt64(&message, field, n) : reflection.SetUInt64(&message, field, n);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          list ? reflection.AddBool(&message, field, true) : reflection.SetBool(&message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 4) {  // the contract has no recursive messages; stay finite if one comes
            Fill(list ? *reflection.AddMessage(&message, field) : *reflection.MutableMessage(&message, field), entries,
                 depth + 1);
          }
          break;
        default:  // no other kinds in the contract
          break;
      }
    }
  }
}

template <class Req>
std::string Sample(int entries) {
  Req request;
  if (entries > 0) Fill(request, entries, 0);
  return request.SerializeAsString();
}

// One method: its request type and the check it makes on it.
struct FuzzEntry {
  std::string_view name;
  std::string_view request_type;
  const Descriptor* (*descriptor)();
  void (*exercise)(std::string_view method, std::string_view payload, const RequestLimits& limits);
  std::string (*sample)(int entries);
};

#define ARTSHOW_FUZZ_ENTRY(Method, Req, Res)                       \
  FuzzEntry{#Method, "ArtShow." #Req, &::ArtShow::Req::descriptor, \
            &Exercise<::ArtShow::Req, &artshow::controller::Check##Method>, &Sample<::ArtShow::Req>},
constexpr FuzzEntry kEntries[] = {ARTSHOW_METHODS(ARTSHOW_FUZZ_ENTRY)};
#undef ARTSHOW_FUZZ_ENTRY

// The two tables come from the same list of methods; a mismatch would send
// payloads to the wrong check, so it stops the run before any input.
void ExpectTablesAgree() {
  const auto methods = artshow::host::Methods();
  Expect(methods.size() == std::size(kEntries), "dispatch table", "one fuzz entry per method");
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const FuzzEntry& entry = kEntries[i];
    Expect(methods[i].name == entry.name && methods[i].request_type == entry.request_type, entry.name,
           "the fuzz entry has the dispatch table's name and request type");
    const Descriptor* type =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(methods[i].request_type));
    Expect(type == entry.descriptor(), entry.name, "the request type names the generated message");
  }
}

void DropProtobufLogs(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // The decoder logs every invalid string it meets; only a fatal one matters.
  if (level == google::protobuf::LOGLEVEL_FATAL)
    std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", file, line, message.c_str());
}

bool WriteSeed(const std::filesystem::path& path, std::uint8_t selector, const std::string& payload) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(selector));
  out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  return static_cast<bool>(out);
}

int WriteSeeds(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  constexpr std::size_t kCount = std::size(kEntries);
  static_assert(2 * kCount <= 0xff, "a selector byte reaches every method with both limits");
  for (std::size_t i = 0; i < kCount; ++i) {
    const FuzzEntry& entry = kEntries[i];
    const auto with_defaults = static_cast<std::uint8_t>(i);
    const auto with_small_limits = static_cast<std::uint8_t>(i + kCount);
    const std::string name(entry.name);
    if (!WriteSeed(dir / ("seed-" + name + "-empty"), with_defaults, entry.sample(0)) ||
        !WriteSeed(dir / ("seed-" + name + "-one"), with_defaults, entry.sample(1)) ||
        !WriteSeed(dir / ("seed-" + name + "-four"), with_small_limits, entry.sample(4))) {
      std::fprintf(stderr, "cannot write the seeds of %s under %s\n", name.c_str(), dir.c_str());
      return 1;
    }
  }
  std::printf("wrote %zu seeds to %s\n", 3 * kCount, dir.c_str());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ExpectTablesAgree();
  google::protobuf::SetLogHandler(&DropProtobufLogs);
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]) != "--write-seeds") continue;
    if (i + 1 >= *argc) {
      std::fprintf(stderr, "usage: %s --write-seeds DIR\n", (*argv)[0]);
      std::exit(2);
    }
    std::exit(WriteSeeds((*argv)[i + 1]));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto methods = artshow::host::Methods();
  const std::size_t index = data[0] % methods.size();
  const RequestLimits& limits = (data[0] / methods.size()) % 2 == 1 ? kSmallLimits : kDefaultLimits;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  kEntries[index].exercise(methods[index].name, payload, limits);
  return 0;
}
