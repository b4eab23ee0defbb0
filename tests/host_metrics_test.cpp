// The metrics exposition as a Prometheus server parses it: each family once
// with its type, label values escaped, histogram buckets cumulative and in
// order up to +Inf, counters that move by exactly the calls counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/metrics.h"

namespace artshow::host {
namespace {

using namespace std::chrono_literals;

// "# TYPE name type" lines, by family name.
std::map<std::string, std::string> Types(const std::string& text) {
  // A family declared twice is recorded as a non-fatal failure, and the later type overwrites the
  // earlier, so parsing goes on and the caller still gets a map to compare.
  std::map<std::string, std::string> types;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is seven characters long, which is where substr(7) below starts reading. HELP
    // lines and samples are passed over.
    if (!line.starts_with("# TYPE ")) continue;
    std::istringstream fields(line.substr(7));
    std::string name, type;
    fields >> name >> type;
    EXPECT_FALSE(types.contains(name)) << "family " << name << " declared twice";
    types[name] = type;
  }
  return types;
}

// The value of the sample written exactly as `series` ("name{labels}").
std::string ValueOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space after the series makes the match end where the name and labels end: asking for
    // "x_total" does not match "x_total{...} 1". The value comes back as text, so "6" and "6.0"
    // would differ.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  // This text is no number, so a missing series fails an equality check with a message that says
  // why.
  return "<absent>";
}

// The position in the method list is the index the tests pass to Started, Succeeded, Failed and
// Refused: 0 is CreateShow, 1 is ShowList. The last two labels are group and version; when empty
// they are expected to be left out of the series.
Metrics TwoMethods(MethodLabels labels = {"app", "ArtShow.ArtShow", "", ""}) {
  return Metrics(std::move(labels), {"CreateShow", "ShowList"});
}

TEST(Exposition, LabelValuesAreEscapedAndHelpKeepsOneLine) {
  // Past the C++ quoting, the input is a, backslash, b, quote, c, newline, d. Backslash and quote
  // gain a backslash in front, and the newline becomes a backslash and the letter n.
  EXPECT_EQ(Exposition::EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(Exposition::RenderLabels("", {{"le", "0.5"}}), "{le=\"0.5\"}");
  // Extra labels are put in before the closing brace of labels already rendered. This is the form
  // a sample needs when it adds kind or le to the method's labels.
  EXPECT_EQ(Exposition::RenderLabels("{a=\"x\"}", {{"kind", "q\""}}), "{a=\"x\",kind=\"q\\\"\"}");
  // Without labels there are no braces either.
  EXPECT_EQ(Exposition::RenderLabels("", {}), "");
  Exposition out;
  out.Family("x_total", "counter", "two\nlines \\ here");
  // A raw newline in the help text would end the HELP line early and leave the rest to be parsed
  // as a sample.
  EXPECT_EQ(out.Text(), "# HELP x_total two\\nlines \\\\ here\n# TYPE x_total counter\n");
}

TEST(Metrics, FamiliesAreDeclaredOnceWithTheirTypes) {
  Metrics metrics = TwoMethods({"app \"one\"", "ArtShow.ArtShow", "g1", "1.0"});
  // Added before the scrape, since the expected map below holds process families next to the
  // provider's own.
  metrics.AddCollector(WriteProcessMetrics);
  const std::string text = metrics.Scrape();
  const std::map<std::string, std::string> expected = {
      {"dubbo_provider_requests_total", "counter"},   {"dubbo_provider_requests_succeed_total", "counter"},
      {"dubbo_provider_requests_failed_total", "counter"}, {"dubbo_provider_requests_processing", "gauge"},
      {"dubbo_provider_rt_seconds", "histogram"},      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},      {"process_threads", "gauge"},
      {"process_open_fds", "gauge"},                   {"process_start_time_seconds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  // Comparing whole maps fails on an unexpected family as well as on a missing or wrongly typed
  // one.
  EXPECT_EQ(Types(text), expected);
  // Group and version are labels when set; the application's quote is escaped.
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_total{application=\"app \\\"one\\\"\",interface=\"ArtShow.ArtShow\","
                          "method=\"ShowList\",group=\"g1\",version=\"1.0\"}"),
            "0");
  // The values depend on the running process, so they are compared with zero and not with a fixed
  // number.
  EXPECT_NE(ValueOf(text, "process_resident_memory_bytes"), "0");
  EXPECT_NE(ValueOf(text, "process_threads"), "0");
}

TEST(Metrics, CountersMoveByExactlyTheCallsCountedAndFailuresByKind) {
  Metrics metrics = TwoMethods();
  // CreateShow gets three successes, two failures and one refusal, which makes the six requests
  // expected below.
  for (int i = 0; i < 3; ++i) {
    metrics.Started(0);
    metrics.Succeeded(0, 2ms);
  }
  metrics.Started(0);
  metrics.Failed(0, FailureKind::kInvalidArgument, 1ms);
  metrics.Started(0);
  metrics.Failed(0, FailureKind::kDatabase, 30ms);
  // A refusal has no Started before it and no duration. It counts in the total and under its kind,
  // but must leave the processing gauge and the histogram alone.
  metrics.Refused(0);
  metrics.Started(1);  // still running

  const std::string text = metrics.Scrape();
  // The brace is left open so that a check can either close it or append the kind label first.
  const std::string create = "{application=\"app\",interface=\"ArtShow.ArtShow\",method=\"CreateShow\"";
  const std::string list = "{application=\"app\",interface=\"ArtShow.ArtShow\",method=\"ShowList\"";
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_total" + create + "}"), "6");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_succeed_total" + create + "}"), "3");
  // A kind that did not occur still has a sample with the value 0. The three ones add up to the
  // six requests less the three successes.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"business", "0"}, {"invalid_argument", "1"}, {"refused", "1"}, {"deadline", "0"}, {"database", "1"}};
  for (const auto& [kind, n] : kinds) {
    EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_failed_total" + create + ",kind=\"" + kind + "\"}"), n) << kind;
  }
  // Five calls were started and five ended, so the gauge is back at 0. Had the refusal lowered it
  // too, it would read -1.
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_processing" + create + "}"), "0");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_processing" + list + "}"), "1");
  // Three successes and two failures were timed; the refusal was not.
  EXPECT_EQ(ValueOf(text, "dubbo_provider_rt_seconds_count" + create + "}"), "5");
}

TEST(Metrics, HistogramBucketsAreCumulativeInOrderUpToInf) {
  Metrics metrics = TwoMethods();
  // 100us and 500us fall within 0.0005 s, which gives 2. 700us makes it 3 at 0.001 s. 3ms, 40ms
  // and 2s make it 6 at 10 s, and 20s is counted in +Inf alone, giving 7.
  const std::vector<std::chrono::nanoseconds> observed = {100us, 500us, 700us, 3ms, 40ms, 2s, 20s};
  for (auto d : observed) {
    metrics.Started(1);
    metrics.Succeeded(1, d);
  }
  const std::string text = metrics.Scrape();
  const std::string labels = "application=\"app\",interface=\"ArtShow.ArtShow\",method=\"ShowList\"";
  std::vector<std::pair<std::string, std::string>> buckets;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Because le is the last label, everything up to its opening quote is the same for all buckets
    // of the method.
    const std::string head = "dubbo_provider_rt_seconds_bucket{" + labels + ",le=\"";
    if (!line.starts_with(head)) continue;
    const auto close = line.find("\"}", head.size());
    // The bound runs up to the closing quote. Quote, brace and space are three characters, so the
    // count starts at close + 3.
    buckets.emplace_back(line.substr(head.size(), close - head.size()), line.substr(close + 3));
  }
  // One bucket per configured bound plus +Inf. This must stop the test on failure, because the
  // checks below index into the vector.
  ASSERT_EQ(buckets.size(), kLatencyBuckets.size() + 1);
  EXPECT_EQ(buckets.front(), std::make_pair(std::string("0.0005"), std::string("2")));  // le is inclusive
  EXPECT_EQ(buckets[1], std::make_pair(std::string("0.001"), std::string("3")));
  EXPECT_EQ(buckets.back(), std::make_pair(std::string("+Inf"), std::string("7")));
  EXPECT_EQ(buckets[buckets.size() - 2], std::make_pair(std::string("10"), std::string("6")));
  for (std::size_t i = 1; i < buckets.size(); ++i) {
    EXPECT_LE(std::stoull(buckets[i - 1].second), std::stoull(buckets[i].second)) << buckets[i].first;
  }
  EXPECT_EQ(ValueOf(text, "dubbo_provider_rt_seconds_count{" + labels + "}"), "7");
  // The seven durations add up to 22.0443 seconds. The sum is floating point, so a small tolerance
  // is allowed.
  EXPECT_NEAR(std::stod(ValueOf(text, "dubbo_provider_rt_seconds_sum{" + labels + "}")), 22.0443, 1e-6);
}

}  // namespace
}  // namespace artshow::host
