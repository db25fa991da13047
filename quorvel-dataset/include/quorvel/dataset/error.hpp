#pragma once
// error::Error: the one error type of the dataset engine. Nine kinds; the
// first four wrap another library's error text, the rest carry a detail text
// (or, for FeatureLength, a feature name and two counts). message() gives the
// exact one-line text.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/json.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::dataset {

namespace error {

enum class Kind : std::uint8_t {
  Io,              // "i/o: {}"
  Json,            // "json: {}"
  Arrow,           // "arrow: {}"
  Parquet,         // "parquet: {}"
  InvalidDataset,  // "invalid dataset: {}"
  FeatureLength,   // "feature '{}': expected {} values, got {}"
  WriterState,     // "writer state: {}"
  Edit,            // "edit: {}"
  Journal,         // "journal: {}": a crashed recording's staging is damaged
};

class Error {
 public:
  // A JSON reader or writer error becomes the Json kind wherever it is
  // propagated (QV_TRY on a json::Status inside the engine).
  Error(const json::Error& e) : kind_(Kind::Json), text_(e.message()) {}  // NOLINT(implicit)

  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error arrow(std::string text) { return Error(Kind::Arrow, std::move(text)); }
  static Error parquet(std::string text) { return Error(Kind::Parquet, std::move(text)); }
  static Error invalid_dataset(std::string detail) { return Error(Kind::InvalidDataset, std::move(detail)); }
  static Error writer_state(std::string detail) { return Error(Kind::WriterState, std::move(detail)); }
  static Error edit(std::string detail) { return Error(Kind::Edit, std::move(detail)); }
  static Error journal(std::string detail) { return Error(Kind::Journal, std::move(detail)); }
  static Error feature_length(std::string feature, std::uint64_t expected, std::uint64_t given) {
    Error e(Kind::FeatureLength, std::move(feature));
    e.expected_ = expected;
    e.given_ = given;
    return e;
  }

  Kind kind() const { return kind_; }
  // The wrapped error's text or the detail; the feature name for FeatureLength.
  const std::string& text() const { return text_; }
  std::uint64_t expected() const { return expected_; }  // FeatureLength only
  std::uint64_t given() const { return given_; }        // FeatureLength only

  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t expected_ = 0;
  std::uint64_t given_ = 0;
};

}  // namespace error

template <class T>
using Result = quorvel::Result<T, error::Error>;
using Status = quorvel::Result<void, error::Error>;

}  // namespace quorvel::dataset
