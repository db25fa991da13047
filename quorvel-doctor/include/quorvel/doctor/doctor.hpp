#pragma once
// The description doctor: loads a URDF or xacro file into its own element tree
// and diagnoses it into sorted findings, without compiling a robot model.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/doctor/finding.hpp"
#include "quorvel/doctor/xml.hpp"

namespace quorvel::doctor {

struct DoctorError {
  // OutIsLink, OutIsInput, OutIsSpecial and OutIsInUse refuse a repair's
  // output path: path is that output, text the input description's path.
  // CopyIsSpecial and CopyIsInUse refuse a mesh copy: path is its
  // destination, text its source. For the two Special kinds, node tells what
  // the path is ("a directory", "a named pipe (FIFO)"). For the two InUse
  // kinds the path is the same file as one the repair reads or writes
  // otherwise: other is that file, node what it is to the repair ("a mesh
  // that the description references").
  enum class Kind {
    Read,
    Xml,
    NotRobot,
    Xacro,
    OutIsLink,
    OutIsInput,
    OutIsSpecial,
    CopyIsSpecial,
    OutIsInUse,
    CopyIsInUse
  };
  Kind kind = Kind::Read;
  std::string path;  // as the caller gave it
  std::string text;
  std::string node = {};
  std::string other = {};

  // "read {}: {}", "{} is not parseable XML: {}", "{}: root element is `<{}>`,
  // expected `<robot>`", "xacro expansion of {} failed: {}" with the path quoted;
  // the output and copy refusals quote every path they name.
  std::string message() const;
  bool operator==(const DoctorError&) const = default;
};

struct DoctorReport {
  std::vector<Finding> findings;  // errors first, then by code; stable
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t infos = 0;
};

struct LoadedDescription {
  xml::Element root;              // the <robot> element (expanded for xacro)
  std::vector<Finding> findings;  // load findings (at most one A013)
  std::optional<std::string> base_dir;
  // The files xacro expansion read for includes, as it opened them (those of
  // a failed expansion too): with the description, what the doctor reads.
  std::vector<std::string> included;
};

Result<LoadedDescription, DoctorError> load(const std::string& path);
Result<DoctorReport, DoctorError> diagnose(const std::string& path);

}  // namespace quorvel::doctor
