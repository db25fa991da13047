/*
 * Checks the lexical path helpers: parent, join, file-name replacement, and splitting into name,
 * extension and stem. Trailing slashes and "." components are skipped before the last component is
 * taken, ".." is never resolved, and nullopt marks a path with no parent or no file name.
 */
#include "quorvel/base/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using Opt = std::optional<std::string>;

TEST(Path, ParentIsLexical) {
  struct C {
    std::string in;
    Opt parent;
  };
  // A single relative component has the empty string as its parent, while empty and root paths
  // have none. "a/.." gives "a" because ".." is only a name here.
  const std::vector<C> cases = {
      {"/a/b/robot.urdf", "/a/b"},
      {"robots/arm", "robots"},
      {"robots", ""},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/a", "/"},
      {"a/b/", "a"},
      {"a//b", "a"},
      {"a/./b", "a"},
      {"a/b/.", "a"},
      {"./a", "."},
      {".", ""},
      {"..", ""},
      {"../x", ".."},
      {"a/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_parent(c.in), c.parent) << c.in;
}

// Walking parents stops after "" for a relative path and after "/" for an absolute one, because
// those two return nullopt.
TEST(Path, ParentChainEndsAtEmptyOrRoot) {
  std::vector<std::string> chain;
  std::optional<std::string> p = "robots/arm";
  while (p) {
    chain.push_back(*p);
    p = path_parent(*p);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"robots/arm", "robots", ""}));
  chain.clear();
  p = "/opt/r";
  while (p) {
    chain.push_back(*p);
    p = path_parent(*p);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"/opt/r", "/opt", "/"}));
}

TEST(Path, Join) {
  // An empty base returns the relative part unchanged, a trailing slash on the base is not
  // doubled, and an absolute second argument replaces the base.
  EXPECT_EQ(path_join("", "m/a.stl"), "m/a.stl");
  EXPECT_EQ(path_join("/d", "m/a.stl"), "/d/m/a.stl");
  EXPECT_EQ(path_join("/d/", "a.stl"), "/d/a.stl");
  EXPECT_EQ(path_join("/d", "/abs/a.stl"), "/abs/a.stl");
  EXPECT_EQ(path_join("d", ""), "d/");
  // Only the last component is swapped; the directory part, including a lone root slash, is kept.
  EXPECT_EQ(path_with_file_name("dir/arm.urdf", "arm.repaired.urdf"), "dir/arm.repaired.urdf");
  EXPECT_EQ(path_with_file_name("arm.urdf", "x"), "x");
  EXPECT_EQ(path_with_file_name("/arm.urdf", "x"), "/x");
}

TEST(Path, FileNameExtensionStem) {
  struct C {
    std::string in;
    Opt name, ext, stem;
  };
  // The extension is whatever follows the last dot. A single leading dot is not an extension, a
  // trailing dot gives an empty extension rather than nullopt, and "." and ".." have no file name.
  const std::vector<C> cases = {
      {"arm.urdf", "arm.urdf", "urdf", "arm"},
      {"dir/arm.URDF.XACRO", "arm.URDF.XACRO", "XACRO", "arm.URDF"},
      {"/m/base.STL", "base.STL", "STL", "base"},
      {"mesh", "mesh", std::nullopt, "mesh"},
      {".bashrc", ".bashrc", std::nullopt, ".bashrc"},
      {"d/.hidden.stl", ".hidden.stl", "stl", ".hidden"},
      {"a.", "a.", "", "a"},
      {"a..", "a..", "", "a."},
      {"..", std::nullopt, std::nullopt, std::nullopt},
      {"d/..", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"x.stl/", "x.stl", "stl", "x"},
      {"x.stl/.", "x.stl", "stl", "x"},
      {"dir.d/file", "file", std::nullopt, "file"},
  };
  // Copies the string_view results into owned strings so the optionals can be compared with the
  // expected values.
  auto s = [](std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : Opt(); };
  for (const auto& c : cases) {
    EXPECT_EQ(s(path_file_name(c.in)), c.name) << c.in;
    EXPECT_EQ(s(path_extension(c.in)), c.ext) << c.in;
    EXPECT_EQ(s(path_stem(c.in)), c.stem) << c.in;
  }
}

}  // namespace
