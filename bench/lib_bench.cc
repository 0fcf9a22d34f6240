// The text routines from a short line up to 64 KiB. Each must cost in
// proportion to its input: the fitted complexity (the "_BigO" rows) and the
// bytes per second, steady from 64 B to 64 KiB, show a routine that rescans
// or shifts its text once per character. parse_date_text reads at most its
// first 79 characters, so it must cost the same whatever follows them.
//
// The editing routines change their text, so every pass first copies the
// input back; copy_only is that copy alone, to subtract.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/date_parse.h"
#include "lib/matching.h"
#include "lib/text_edit.h"

using vorn::lib::clean_line;
using vorn::lib::collapse_space;
using vorn::lib::match_wildcard;
using vorn::lib::parse_date_text;
using vorn::lib::replace_char;
using vorn::lib::set_default_time_zone;

namespace {

constexpr int64_t kShort = 64;
constexpr int64_t kLong = 64 << 10;

// Words between runs of mixed white space, with runs at both ends too: the
// shape that makes the trimming and collapsing routines do all their work.
std::string spaced_text(std::size_t length) {
  static const char kPattern[] = " \t word \r\n  x ";
  std::string text;
  text.reserve(length);
  while (text.size() < length) text += kPattern[text.size() % (sizeof kPattern - 1)];
  text.front() = ' ';
  text.back() = '\t';
  return text;
}

// A text of `length` letters ending in ".txt".
std::string file_name_text(std::size_t length) {
  std::string text(length - 4, 'a');
  return text + ".txt";
}

// Runs `edit` on a fresh copy of `source` every pass.
template <typename Edit>
void run_on_copy(benchmark::State& state, const std::string& source, Edit edit) {
  std::vector<char> buffer(source.size() + 1);
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.c_str(), source.size() + 1);
    edit(buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void copy_only(benchmark::State& state) {
  run_on_copy(state, spaced_text(state.range(0)), [](char*) {});
}

void clean_line_spaced(benchmark::State& state) {
  run_on_copy(state, spaced_text(state.range(0)), [](char* text) { clean_line(text); });
}

void collapse_space_spaced(benchmark::State& state) {
  run_on_copy(state, spaced_text(state.range(0)), [](char* text) { collapse_space(text); });
}

// Every fourth character is a blank to replace.
void replace_char_every_fourth(benchmark::State& state) {
  run_on_copy(state, spaced_text(state.range(0)), [](char* text) { replace_char(text, ' ', '_'); });
}

void match_wildcard_star(benchmark::State& state) {
  const std::string text = file_name_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(match_wildcard(text.c_str(), "*.txt"));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A pattern as long as the text: '?' for every letter, then a star.
void match_wildcard_long_pattern(benchmark::State& state) {
  const std::string text = file_name_text(state.range(0));
  const std::string pattern = std::string(text.size() - 4, '?') + "*t";
  for (auto _ : state) benchmark::DoNotOptimize(match_wildcard(text.c_str(), pattern.c_str()));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A valid date followed by filler up to the input's length.
void parse_date_text_padded(benchmark::State& state) {
  std::string text = "Thu 14 Oct 93 00:04:51";
  text.resize(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(parse_date_text(text.c_str()));
  state.SetComplexityN(state.range(0));
}

void with_lengths(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(4)->Range(kShort, kLong)->Complexity();
}

BENCHMARK(copy_only)->Apply(with_lengths);
BENCHMARK(clean_line_spaced)->Apply(with_lengths);
BENCHMARK(collapse_space_spaced)->Apply(with_lengths);
BENCHMARK(replace_char_every_fourth)->Apply(with_lengths);
BENCHMARK(match_wildcard_star)->Apply(with_lengths);
BENCHMARK(match_wildcard_long_pattern)->Apply(with_lengths);
BENCHMARK(parse_date_text_padded)->Apply(with_lengths);

}  // namespace

int main(int argc, char** argv) {
  // A fixed zone, so the date reading costs the same on every machine.
  set_default_time_zone();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
