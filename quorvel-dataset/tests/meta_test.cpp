// Path templates, the megabyte rule, info.json text both ways, and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/meta.hpp"

namespace {

using namespace quorvel::dataset;
using error::Error;

// Each error's message is its kind's prefix, a colon and the detail. feature_length builds its
// detail from the name and the two counts, and a json library error wrapped in Error keeps the
// "json: " prefix.
TEST(DatasetError, Texts) {
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {Error::io("No such file or directory (os error 2)"), "i/o: No such file or directory (os error 2)"},
      {Error::json("missing field `fps`"), "json: missing field `fps`"},
      {Error::arrow("Invalid: x"), "arrow: Invalid: x"},
      {Error::parquet("IOError: y"), "parquet: IOError: y"},
      {Error::invalid_dataset("bad"), "invalid dataset: bad"},
      {Error::feature_length("action", 6, 7), "feature 'action': expected 6 values, got 7"},
      {Error::writer_state("writer already finalized"), "writer state: writer already finalized"},
      {Error::edit("nothing"), "edit: nothing"},
      {Error(quorvel::json::Error::missing_field("fps")), "json: missing field `fps`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Rules the cases pin down: a width pads with zeros, and a leading '+' is accepted before it
// ("0042"). A value wider than its width keeps every digit (12345 under 02d). Widths up to 65535
// are accepted and 65536 is refused. A lone '}' stays literal. {video_key} is refused when no key
// is given. An unknown name is reported without its spec ('{bogus}' for '{bogus:x}'), and an
// unclosed '{' is refused.
TEST(FormatPath, ExpandsAndRefuses) {
  const std::string data(meta::kDataPath);
  const std::string video(meta::kVideoPath);
  struct Case {
    std::string tmpl;
    std::uint64_t chunk, file;
    std::optional<std::string_view> key;
    // Holding either the path or the error message lets one comparison check both outcomes.
    std::string expect;  // the path, or the error message
  } cases[] = {
      {data, 0, 12, {}, "data/chunk-000/file-012.parquet"},
      {"{chunk_index}", 7, 0, {}, "7"},
      {video, 1, 1234, "observation.images.cam", "videos/observation.images.cam/chunk-001/file-1234.mp4"},
      {"{chunk_index:3d}", 5, 0, {}, "005"},
      {"{file_index:+4d}", 0, 42, {}, "0042"},
      {"{file_index:d}", 0, 18446744073709551615ull, {}, "18446744073709551615"},
      {"{chunk_index:02d}", 12345, 0, {}, "12345"},
      {"a}b{file_index}", 0, 3, {}, "a}b3"},
      {"{chunk_index:065535d}", 1, 0, {}, std::string(65534, '0') + "1"},
      {"plain", 1, 2, {}, "plain"},
      {"{chunk_index:x}", 0, 0, {}, "invalid dataset: unsupported format spec 'x' in path template '{chunk_index:x}'"},
      {"{chunk_index:}", 0, 0, {}, "invalid dataset: unsupported format spec '' in path template '{chunk_index:}'"},
      {"{chunk_index:+d}", 0, 0, {}, "invalid dataset: unsupported format spec '+d' in path template '{chunk_index:+d}'"},
      {"{chunk_index:-3d}", 0, 0, {}, "invalid dataset: unsupported format spec '-3d' in path template '{chunk_index:-3d}'"},
      {"{chunk_index:3x}", 0, 0, {}, "invalid dataset: unsupported format spec '3x' in path template '{chunk_index:3x}'"},
      {"{chunk_index:65536d}", 0, 0, {}, "invalid dataset: unsupported format spec '65536d' in path template '{chunk_index:65536d}'"},
      {"{file_index:99999999999999999999999d}", 0, 0, {},
       "invalid dataset: unsupported format spec '99999999999999999999999d' in path template "
       "'{file_index:99999999999999999999999d}'"},
      {"x{}", 0, 0, {}, "invalid dataset: unsupported placeholder '{}' in path template 'x{}'"},
      {"{Chunk_index}", 0, 0, {}, "invalid dataset: unsupported placeholder '{Chunk_index}' in path template '{Chunk_index}'"},
      {"{bogus:x}", 0, 0, {}, "invalid dataset: unsupported placeholder '{bogus}' in path template '{bogus:x}'"},
      {video, 0, 0, {}, "invalid dataset: unsupported placeholder '{video_key}' in path template '" + video + "'"},
      {"{video_key:3d}", 0, 0, "k", "invalid dataset: unsupported placeholder '{video_key}' in path template '{video_key:3d}'"},
      {"data/{chunk_index", 0, 0, {}, "invalid dataset: unbalanced '{' in path template 'data/{chunk_index'"},
  };
  // Each template is both expanded and measured, so the two functions are checked against the same
  // inputs.
  for (const auto& c : cases) {
    auto r = meta::format_path(c.tmpl, c.chunk, c.file, c.key);
    // A success is compared by its path and a failure by its full message text.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.expect) << c.tmpl;
    if (!r.ok()) {
      // Every refusal in the table is reported as an invalid dataset, whatever the cause.
      EXPECT_EQ(r.error().kind(), error::Kind::InvalidDataset);
    }
    // The measure agrees with the expansion, failures included.
    auto len = meta::expanded_length(c.tmpl, c.chunk, c.file, c.key);
    // expanded_length must give the same size as the expansion, or the same error, so a length can
    // be checked without building the string.
    EXPECT_EQ(len.ok() ? std::to_string(*len) : len.error().message(),
              r.ok() ? std::to_string(r->size()) : r.error().message())
        << c.tmpl;
  }
}

// Concatenates n copies of s; n of zero gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lengths here are measured, not built; check_path_length accepts up to kMaxPathBytes, which these
// cases place at 4096. Example: 4090 literal bytes plus chunk 7 at width 6 ("000007") make 4096
// and pass; width 7 makes 4097 and is refused.
TEST(FormatPath, TemplatesLongerThanAPathAreRefusedBeforeExpanding) {
  const std::string lit4090(4090, 'a');
  struct Case {
    std::string tmpl;
    std::uint64_t chunk, file;
    std::optional<std::string_view> key;
    // This is the full expansion length, counted even where it far exceeds the limit.
    std::uint64_t length;  // the expansion's length; refused above 4096
  } cases[] = {
      {lit4090 + "{chunk_index:6d}", 7, 0, {}, 4096},
      {lit4090 + "{chunk_index:7d}", 7, 0, {}, 4097},
      // A value longer than its width counts with all its digits.
      {lit4090 + "{file_index:3d}", 0, 123456, {}, 4096},
      {lit4090 + "{file_index:3d}", 0, 1234567, {}, 4097},
      {lit4090 + "{video_key}", 0, 0, "abcdef", 4096},
      {lit4090 + "{video_key}", 0, 0, "abcdefg", 4097},
      {std::string(4097, 'a'), 0, 0, {}, 4097},
      {"data/{chunk_index:65535d}.parquet", 0, 0, {}, 65548},
      // Thousands of wide placeholders: 180 million bytes that are never built.
      {repeat("{chunk_index:60000d}", 3000), 0, 0, {}, 180000000},
      {repeat("{file_index:+04d}", 1025), 1, 2, {}, 4100},
  };
  // expanded_length must succeed for every case, because these templates are well formed and only
  // too long.
  for (const auto& c : cases) {
    auto len = meta::expanded_length(c.tmpl, c.chunk, c.file, c.key);
    ASSERT_TRUE(len.ok()) << c.tmpl.substr(0, 80);
    EXPECT_EQ(*len, c.length) << c.tmpl.substr(0, 80);
    auto checked = meta::check_path_length("data_path", c.tmpl, c.chunk, c.file, c.key);
    // Acceptance must flip exactly at the limit, so 4096 passes and 4097 fails.
    EXPECT_EQ(checked.ok(), c.length <= meta::kMaxPathBytes) << c.tmpl.substr(0, 80);
  }
  // Called without a key, so the message lists only chunk_index and file_index. It reports the
  // total of 3000 × 60000 = 180000000 bytes.
  auto refused = meta::check_path_length("data_path", repeat("{chunk_index:60000d}", 3000), 12, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), error::Kind::InvalidDataset);
  EXPECT_EQ(refused.error().message(),
            "invalid dataset: meta/info.json: data_path expands to 180000000 bytes (chunk_index 12, file_index 3); "
            "no path longer than 4096 bytes can be opened");
  // With a key given, the message adds video_key in quotes after the two indices.
  auto video = meta::check_path_length("video_path", lit4090 + "{video_key}", 1, 2, "abcdefg");
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().message(),
            "invalid dataset: meta/info.json: video_path expands to 4097 bytes (chunk_index 1, file_index 2, "
            "video_key 'abcdefg'); no path longer than 4096 bytes can be opened");
  // A malformed template is format_path's to report, where it is expanded.
  EXPECT_TRUE(meta::check_path_length("data_path", lit4090 + "{bogus}", 0, 0).ok());
}

// Whole values up to 2^64 print as plain integers, so 1e19 prints as digits while 1e20 and 2^65
// take exponent form. Negative whole values keep ".0", and -0.0 prints "0". A negative exponent
// has no plus sign. NaN and both infinities print null. The literal 9007199254740993.0 already
// rounds to 9007199254740992 as a double.
TEST(MbSize, WholeValuesAsIntegers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {100.0, "100"}, {-0.0, "0"}, {0.25, "0.25"}, {200.0, "200"}, {1e19, "10000000000000000000"}, {1e20, "1e+20"},
      {18446744073709551616.0, "18446744073709551616"}, {18446744073709551616.0 * 2, "3.6893488147419103e+19"},
      {-1.0, "-1.0"}, {1e-6, "1e-6"}, {std::nan(""), "null"}, {inf, "null"}, {-inf, "null"},
      {9007199254740993.0, "9007199254740992"},
  };
  // The value is streamed into the failure message so a mismatch shows which input failed.
  for (const auto& c : cases) EXPECT_EQ(meta::mb_size_text(c.v), c.text) << c.v;
}

// Builds the Info that kSampleText spells out, covering present, absent and null optional parts in
// one object.
meta::Info sample_info() {
  meta::Info info;
  info.codebase_version = "v3.0";
  info.robot_type = "arm";
  info.total_episodes = 2;
  info.total_frames = 15;
  info.total_tasks = 1;
  info.chunks_size = 1000;
  info.data_files_size_in_mb = 100.0;
  info.video_files_size_in_mb = 0.25;
  info.fps = 30;
  info.splits["train"] = "0:2";
  info.data_path = std::string(meta::kDataPath);
  // From the expected text, the fields are dtype, shape, names, fps and info. When fps or info is
  // left empty its key is omitted from the output, while a null names is still written as null.
  meta::FeatureInfo a{"float32", {2}, quorvel::json::Value(quorvel::json::Value::Array{"j1", "j2"}), 30u, {}};
  meta::FeatureInfo t{"float32", {1}, nullptr, 30u, {}};
  // An empty shape and an empty info object must still appear, as [] and {}.
  meta::FeatureInfo empty{"x", {}, nullptr, {}, quorvel::json::Value::object()};
  info.features["action"] = a;
  info.features["timestamp"] = t;
  info.features["z"] = empty;
  return info;
}

// The exact text write_info must produce: two-space indent and a fixed key order. 100.0 appears as
// 100 by the megabyte rule, and the unset video_path appears as null.
constexpr const char* kSampleText = R"({
  "codebase_version": "v3.0",
  "robot_type": "arm",
  "total_episodes": 2,
  "total_frames": 15,
  "total_tasks": 1,
  "chunks_size": 1000,
  "data_files_size_in_mb": 100,
  "video_files_size_in_mb": 0.25,
  "fps": 30,
  "splits": {
    "train": "0:2"
  },
  "data_path": "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet",
  "video_path": null,
  "features": {
    "action": {
      "dtype": "float32",
      "shape": [
        2
      ],
      "names": [
        "j1",
        "j2"
      ],
      "fps": 30
    },
    "timestamp": {
      "dtype": "float32",
      "shape": [
        1
      ],
      "names": null,
      "fps": 30
    },
    "z": {
      "dtype": "x",
      "shape": [],
      "names": null,
      "info": {}
    }
  }
})";

// A round trip: the text must match byte for byte, and reading it back must give an Info equal to
// the one written.
TEST(InfoJson, WritesFixedOrderAndReadsBack) {
  const auto info = sample_info();
  EXPECT_EQ(meta::write_info(info), kSampleText);
  auto back = meta::read_info(kSampleText);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, info);
}

// Reading accepts keys in any order and ignores unknown ones. robot_type, video_path, and each
// feature's names, fps and info may be missing. An integer such as 3 reads into a double field.
TEST(InfoJson, ReadingRules) {
  // The minimal object: only the required keys, shuffled, plus unknown ones.
  const std::string minimal = R"({"features": {"a": {"shape": [1], "dtype": "int64", "extra": 1, "info": null}},
    "data_path": "d", "splits": {}, "fps": 5, "video_files_size_in_mb": 1.5, "data_files_size_in_mb": 3,
    "chunks_size": 2, "total_tasks": 0, "total_frames": 0, "total_episodes": 0, "codebase_version": "v2.1",
    "unknown": [1, {"x": null}]})";
  auto r = meta::read_info(minimal);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->robot_type);
  EXPECT_FALSE(r->video_path);
  EXPECT_EQ(r->codebase_version, "v2.1");
  EXPECT_EQ(r->data_files_size_in_mb, 3.0);
  EXPECT_EQ(r->video_files_size_in_mb, 1.5);
  ASSERT_EQ(r->features.count("a"), 1u);
  EXPECT_TRUE(r->features["a"].names.is_null());
  // An explicit null for info reads the same as a missing key.
  EXPECT_FALSE(r->features["a"].info);
  EXPECT_FALSE(r->features["a"].fps);

  // Each case edits the sample text; the message must name the fault.
  struct Case {
    // Only the first occurrence of from is replaced with to. needle is text the resulting error
    // message must contain.
    std::string from, to, needle;
  } cases[] = {
      {"\"fps\": 30,\n  \"splits\"", "\"splits\"", "missing field `fps`"},
      {"\"chunks_size\": 1000,", "\"chunks_size\": 1000, \"chunks_size\": 1,", "duplicate field `chunks_size`"},
      {"\"total_frames\": 15", "\"total_frames\": 15.0", "invalid type: floating point `15.0`, expected u64"},
      {"\"total_tasks\": 1", "\"total_tasks\": -1", "expected u64"},
      {"\"fps\": 30,\n  \"splits\"", "\"fps\": 4294967296,\n  \"splits\"", "expected u32"},
      {"\"data_files_size_in_mb\": 100", "\"data_files_size_in_mb\": null", "invalid type: null"},
      {"\"data_files_size_in_mb\": 100", "\"data_files_size_in_mb\": \"100\"", "invalid type: string"},
      {"\"dtype\": \"x\",", "", "missing field `dtype`"},
  };
  // Each edit must fail as a Json error whose message starts with "json: ". For example, 15.0 is
  // refused for a u64 and 4294967296 (2^32) for a u32.
  for (const auto& c : cases) {
    std::string text = kSampleText;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // An empty to deletes the matched text, which is how the missing-field cases are made.
    text.replace(at, c.from.size(), c.to);
    auto e = meta::read_info(text);
    ASSERT_FALSE(e.ok()) << c.to;
    EXPECT_EQ(e.error().kind(), error::Kind::Json);
    EXPECT_NE(e.error().message().find(c.needle), std::string::npos) << e.error().message();
    EXPECT_EQ(e.error().message().rfind("json: ", 0), 0u);
  }

  // Not one object: arrays (also a complete array form), other values, trailing text.
  for (const std::string& bad : {std::string("[]"), std::string(R"(["v3.0", null, 0, 0, 0, 1, 1, 1, 1, {}, "d", null, {}])"),
                                std::string("3"), std::string("\"x\""), std::string(kSampleText) + " x",
                                std::string("")}) {
    // Empty input, trailing text after a valid object, scalars and arrays all fail the same way.
    // That includes an array holding one value per field in order.
    auto e = meta::read_info(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().kind(), error::Kind::Json);
  }
  // The array refusal names what it found and the struct it expected.
  EXPECT_NE(meta::read_info("[]").error().message().find("invalid type: sequence, expected struct Info"),
            std::string::npos)
      << meta::read_info("[]").error().message();
}

}  // namespace
