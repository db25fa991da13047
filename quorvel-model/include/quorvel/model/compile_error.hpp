#pragma once
// The error of loading and compiling a robot description.
#include <optional>
#include <string>

#include "quorvel/model/xacro.hpp"

namespace quorvel::model {

struct CompileError {
  enum class Kind {
    UrdfParse,             // a = reader or file-system message
    UnknownLink,           // a = link name
    UnsupportedJointType,  // a = type name ("Floating", ...)
    MultipleParents,       // a = link name
    NoRoot,
    MultipleRoots,
    ZeroAxis,            // a = joint name
    Unreachable,         // a = link name
    MimicUnknownSource,  // a = joint name, b = source name
    MimicOfMimic,        // a = joint name, b = source name
    MimicOnFixed,        // a = joint name
    Xacro,               // xacro holds the expander's error
  };
  Kind kind = Kind::UrdfParse;
  std::string a;
  std::string b;
  std::optional<XacroError> xacro;

  static CompileError urdf_parse(std::string message) { return {Kind::UrdfParse, std::move(message), {}, {}}; }
  static CompileError unknown_link(std::string link) { return {Kind::UnknownLink, std::move(link), {}, {}}; }
  static CompileError unsupported_joint_type(std::string type) {
    return {Kind::UnsupportedJointType, std::move(type), {}, {}};
  }
  static CompileError multiple_parents(std::string link) { return {Kind::MultipleParents, std::move(link), {}, {}}; }
  static CompileError no_root() { return {Kind::NoRoot, {}, {}, {}}; }
  static CompileError multiple_roots() { return {Kind::MultipleRoots, {}, {}, {}}; }
  static CompileError zero_axis(std::string joint) { return {Kind::ZeroAxis, std::move(joint), {}, {}}; }
  static CompileError unreachable(std::string link) { return {Kind::Unreachable, std::move(link), {}, {}}; }
  static CompileError mimic_unknown_source(std::string joint, std::string source) {
    return {Kind::MimicUnknownSource, std::move(joint), std::move(source), {}};
  }
  static CompileError mimic_of_mimic(std::string joint, std::string source) {
    return {Kind::MimicOfMimic, std::move(joint), std::move(source), {}};
  }
  static CompileError mimic_on_fixed(std::string joint) { return {Kind::MimicOnFixed, std::move(joint), {}, {}}; }
  static CompileError from_xacro(XacroError e) { return {Kind::Xacro, {}, {}, std::move(e)}; }

  std::string message() const;
  bool operator==(const CompileError&) const = default;
};

}  // namespace quorvel::model
