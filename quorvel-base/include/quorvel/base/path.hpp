#pragma once
// Lexical path rules (POSIX '/' separators). Nothing here touches the file
// system. A component is a non-empty piece between separators; "." pieces
// after the first component are ignored, as are trailing separators.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The path without its last component: "a/b" -> "a", "a" -> "", "/a" -> "/",
// "a/b/" -> "a", "./a" -> ".", ".." -> "". "/" and "" have no parent.
// The result is a prefix of the input (not normalised further).
std::optional<std::string> path_parent(std::string_view p);

// a joined with b: an empty a gives b, a b that starts with '/' replaces a,
// otherwise a, a separator unless a already ends with one, and b.
std::string path_join(std::string_view a, std::string_view b);

// The last component, or nothing when the path ends in "..", is "/" or "".
std::optional<std::string_view> path_file_name(std::string_view p);

// The text after the last '.' of the last component. None when the component
// has no '.', when its only '.' is its first character, or it is "..".
// "a.tar.gz" -> "gz", "a." -> "", ".bashrc" -> none.
std::optional<std::string_view> path_extension(std::string_view p);

// The last component without its extension: "arm.urdf" -> "arm",
// "arm.urdf.xacro" -> "arm.urdf", ".bashrc" -> ".bashrc". None when there is
// no file name.
std::optional<std::string_view> path_stem(std::string_view p);

// The path with its last component replaced by name (path_join of the parent
// and name; a path without a parent gives name).
std::string path_with_file_name(std::string_view p, std::string_view name);

}  // namespace quorvel
