#pragma once
// Episode edits of a v3.0 dataset and its tag sidecar.
//
// An edit never changes a file in place: it reads the dataset, describes the
// result as a plan of source frame ranges, rebuilds the whole dataset with
// the writer in the sibling directory "<name>.quorvel-edit-tmp" (whose
// creation is the edit's claim) and swaps it in with one atomic exchange, so
// the dataset path always holds a complete dataset. The old copy passes
// through "<name>.quorvel-edit-old" on its way out; either directory left
// behind by a crash blocks later edits until someone removes it.
//
// The tag sidecar "meta/quorvel_tags.json" maps episode indices to lists of
// free-form tags; other LeRobot tools ignore it. It is replaced whole through
// a temporary file, never written in place.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvel/dataset/error.hpp"
#include "quorvel/dataset/reader.hpp"

namespace quorvel::dataset::edit {

inline constexpr std::string_view kTagsPath = "meta/quorvel_tags.json";

// Episode index -> tags in the order given.
using Tags = std::map<std::uint64_t, std::vector<std::string>>;

// Frames [from, to) of the source episode at position `episode` of the
// reader's episode list.
struct Slice {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t episode = 0;

  friend bool operator==(const Slice&, const Slice&) = default;
};

// One episode of an edit's result; its place in the plan is its new index.
struct PlannedEpisode {
  std::vector<Slice> slices;
  std::vector<std::string> tasks;

  friend bool operator==(const PlannedEpisode&, const PlannedEpisode&) = default;
};

using Plan = std::vector<PlannedEpisode>;

// The sidecar's tags; a missing sidecar (or one whose metadata cannot be
// read) gives no tags.
Result<Tags> read_tags(const std::string& root);
// Replaces the sidecar with `tags` (empty lists left out), through a
// temporary file in "meta": the old sidecar stays whole until the new one is
// complete, and a link at the sidecar's path is replaced, never written through.
// A directory that a writer holds (a live recording) is refused with the
// writer's own "another writer is recording into" text. Temporaries of the
// sidecar left by tag writers that were killed are removed first.
Status write_tags(const std::string& root, const Tags& tags);

// The sidecar's text for `tags`, as write_tags writes it.
std::string tags_text(const Tags& tags);

// The canonical path (links resolved) of an existing directory.
Result<std::string> dataset_root(const std::string& path);

// The operations. Each resolves the root, opens the dataset, checks its
// arguments, plans, remaps the tags and rewrites.
Status split_episode(const std::string& root, std::uint64_t episode, std::uint64_t frame);
Status merge_episodes(const std::string& root, std::uint64_t first, std::uint64_t second);
Status delete_episodes(const std::string& root, std::vector<std::uint64_t> episodes);
// delete_episodes for a dataset with video features, which the operations
// above refuse (a split or merge would need its mp4s re-cut): every kept
// episode keeps its spans in the mp4s, which the rebuilt dataset holds as
// they are, and the pixel statistics of "meta/stats.json" are carried over.
// Its close checks the kept spans as any close does. A crash recovery uses it
// to finish a recording without episodes whose frames never reached their mp4.
Status delete_episodes_keeping_videos(const std::string& root, std::vector<std::uint64_t> episodes);

// The planning steps on an opened dataset: the operation's checks, the plan
// and the remapped tags (read from the reader's root). No file is written.
struct Planned {
  Plan plan;
  Tags tags;
};
Result<Planned> plan_split(const reader::DatasetReader& reader, std::uint64_t episode, std::uint64_t frame);
Result<Planned> plan_merge(const reader::DatasetReader& reader, std::uint64_t first, std::uint64_t second);
Result<Planned> plan_delete(const reader::DatasetReader& reader, std::vector<std::uint64_t> episodes);

// The tag remaps alone.
Tags remap_split(const Tags& tags, std::uint64_t episode);
Tags remap_merge(const Tags& tags, std::uint64_t first, std::uint64_t second);
Tags remap_delete(const Tags& tags, const std::vector<std::uint64_t>& kept);

// Rebuilds the dataset at the canonical `root` from `plan` and swaps it in.
Status rewrite(const std::string& root, const reader::DatasetReader& reader, const Plan& plan, const Tags& tags);

// Copies the top-level members of old/meta/info.json that new/meta/info.json
// lacks into it, and always "robot_type"; writes it back in name order.
Status preserve_unknown_info_fields(const std::string& new_root, const std::string& old_root);

// Copies a tree of plain files and directories; a link or special file
// anywhere in it fails before anything is copied.
Status copy_tree(const std::string& src, const std::string& dst);

}  // namespace quorvel::dataset::edit
