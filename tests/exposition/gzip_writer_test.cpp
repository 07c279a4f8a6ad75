/*
 * Checks GzipWriter by compressing generated text into a recording sink and inflating the
 * collected bytes again. A stream runs Reset with a sink, then Write calls, then Finish, and one
 * writer serves several streams in turn. The tests cover chunked input, reuse after an abandoned
 * or failed stream, and writes made outside a stream, which must return an error.
 */
#include "gzip_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "recording_sink.hpp"
#include "support/gunzip.hpp"

namespace exposition {
namespace {

using namespace std::literals;
using testing::RecordingSink;

// The mt19937 sequence is fixed by the standard, so a seed gives the same text on each run.
std::string Text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += "siemens_pac3100_voltage{device=\"device0\",phases=\"A_N\"} ";
    s += std::to_string(rng() % 100000) + "\n";
  }
  s.resize(size);
  return s;
}

TEST(GzipWriter, RoundTripsStreamedInput) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{300000}}) {
    const std::string input = Text(size, 7);
    GzipWriter gz;
    RecordingSink sink;
    gz.Reset(sink);
    // Size 0 skips the loop, so Finish alone must produce a complete, empty gzip member; 4096 goes
    // in as four writes of 1000 and one of 96.
    for (std::size_t at = 0; at < input.size(); at += 1000) {
      ASSERT_TRUE(
          gz.Write(std::span(input).subspan(at, std::min<std::size_t>(1000, input.size() - at))));
    }
    ASSERT_TRUE(gz.Finish());
    const std::string compressed = sink.Bytes();
    ASSERT_GE(compressed.size(), 18u);  // gzip header and trailer
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(support::Gunzip(compressed).value_or("<not one gzip member>"), input)
        << "size " << size;
    for (const auto& w : sink.writes) EXPECT_LE(w.size(), GzipWriter::kOutputChunk);
    if (size == 300000) {
      EXPECT_GT(sink.writes.size(), 1u) << "output is streamed";
    }
  }
}

TEST(GzipWriter, ResetStartsAFreshStream) {
  GzipWriter gz;
  RecordingSink abandoned;
  // This stream gets no Finish: its pending compressor state must not leak into the rounds below.
  gz.Reset(abandoned);
  const std::string junk = Text(50000, 1);
  ASSERT_TRUE(gz.Write(junk));

  for (unsigned round = 0; round < 3; ++round) {
    const std::string input = Text(20000, round);
    RecordingSink sink;
    gz.Reset(sink);
    ASSERT_TRUE(gz.Write(input));
    ASSERT_TRUE(gz.Finish());
    EXPECT_EQ(support::Gunzip(sink.Bytes()).value_or("<not one gzip member>"), input);
  }
}

TEST(GzipWriter, ReportsDownstreamFailureAndMisuse) {
  GzipWriter gz;
  RecordingSink failing(0);
  gz.Reset(failing);
  // Deflate buffers its output, so the input is large enough for compressed bytes to reach the
  // failing sink during Write rather than only at Finish.
  const std::string input = Text(200000, 3);
  const auto st = gz.Write(input);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: broken pipe");

  RecordingSink sink;
  gz.Reset(sink);
  ASSERT_TRUE(gz.Write("abc"sv));
  ASSERT_TRUE(gz.Finish());
  EXPECT_FALSE(gz.Write("after the end"sv));
  EXPECT_EQ(support::Gunzip(sink.Bytes()).value_or("<not one gzip member>"), "abc");

  GzipWriter unstarted;
  EXPECT_FALSE(unstarted.Write("x"sv));
}

}  // namespace
}  // namespace exposition
