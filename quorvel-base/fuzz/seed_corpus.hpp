#pragma once
// For fuzz targets whose inputs must be real files to get anywhere (Parquet
// footers, PNG chunks, a crashed recording's journal): an empty corpus
// directory is filled with seeds before fuzzing starts, so the fuzzer
// mutates files the engine or a library wrote instead of starting from
// nothing. A corpus that holds anything is left as it is.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

// Calls write_seeds(dir) when the corpus directory, the first of libFuzzer's
// arguments that is not a flag, exists and is empty.
template <class WriteSeeds>
void seed_empty_corpus(int argc, char** argv, WriteSeeds&& write_seeds) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.empty() || a[0] == '-') continue;
    std::error_code ec;
    if (std::filesystem::is_directory(a, ec) && std::filesystem::is_empty(a, ec)) write_seeds(std::string(a));
    return;
  }
}

}  // namespace quorvel::fuzz
