#include "quorvel/dataset/edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "quorvel/base/fs.hpp"
#include "quorvel/base/interrupt.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/dataset/writer.hpp"

#include "files.hpp"

namespace quorvel::dataset::edit {

using error::Error;
using reader::DatasetReader;
using reader::EpisodeData;

namespace {

constexpr std::string_view kBookkeeping[] = {"index", "timestamp", "task_index", "frame_index", "episode_index"};

Error io(const fs::Error& e) { return Error::io(e.text); }
Error edit_err(std::string detail) { return Error::edit(std::move(detail)); }
Error invalid(std::string detail) { return Error::invalid_dataset(std::move(detail)); }

// strict: only a missing sidecar means no tags. An edit that took an
// unreadable sidecar for an empty one would write "{}" and lose every tag.
Result<Tags> read_tags_impl(const std::string& root, bool strict) {
  const std::string path = path_join(root, kTagsPath);
  if (path.find('\0') != std::string::npos) {
    if (!strict) return Tags{};
    return err(Error::io(std::string(kNulInFileNameText)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (!strict || e == ENOENT) return Tags{};
    return err(Error::io(os_error_text(e)));
  }
  auto text = read_regular_text_file(path);
  if (!text.ok()) return err(Error::io(text.error()));
  // Member names in byte order; of a repeated name the later member wins.
  std::map<std::string, std::vector<std::string>> members;
  QV_TRY(parsed, json::read_text(*text, [&](json::Reader& r) {
           return r.map([&](std::string_view key, json::Reader& v) -> json::Status {
             std::vector<std::string> tags;
             QV_TRY(read, v.read(tags));
             members.insert_or_assign(std::string(key), std::move(tags));
             return {};
           });
         }));
  Tags out;
  for (auto& [name, tags] : members) {
    const auto index = parse_u64(name);
    if (!index) return err(invalid(quorvel::format("{}: non-integer episode key '{}'", kTagsPath, name)));
    out.insert_or_assign(*index, std::move(tags));
  }
  return out;
}

void append_new(std::vector<std::string>& into, const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (std::find(into.begin(), into.end(), t) == into.end()) into.push_back(t);
}

// A slice of an episode without frames has no first timestamp to anchor its
// offset, and the writer cannot save an episode without frames.
Status refuse_empty_sources(const DatasetReader& r, const Plan& plan) {
  for (const auto& p : plan) {
    for (const auto& s : p.slices) {
      if (s.episode < r.episodes().size() && r.episodes()[s.episode].length == 0) {
        return err(edit_err(quorvel::format(
            "episode {} has no frames — an edit cannot rebuild an empty episode; delete it first", s.episode)));
      }
    }
  }
  return {};
}

std::uint64_t length_of(const DatasetReader& r, std::uint64_t position) {
  return static_cast<std::uint64_t>(r.episodes()[position].length);
}

PlannedEpisode whole(const DatasetReader& r, std::uint64_t position) {
  return PlannedEpisode{{Slice{0, length_of(r, position), position}}, r.episodes()[position].tasks};
}

// videos: video features are declared too, with the codec and pixel format
// info.json records for them.
Result<std::vector<writer::FeatureSpec>> declare_features(const meta::Info& info, bool videos) {
  std::vector<writer::FeatureSpec> out;
  for (const auto& [name, f] : info.features) {
    if (std::find(std::begin(kBookkeeping), std::end(kBookkeeping), name) != std::end(kBookkeeping)) continue;
    if (f.dtype == "image") {
      if (f.shape.size() != 3) {
        return err(edit_err(quorvel::format("image feature '{}' has shape {} — expected (height, width, channels)",
                                            name, meta::shape_text(f.shape))));
      }
      out.push_back(writer::FeatureSpec{name, writer::Image{f.shape[0], f.shape[1], f.shape[2]}});
    } else if (f.dtype == "float32" && f.shape.size() == 1) {
      std::optional<std::vector<std::string>> names;
      if (f.names.is_array()) {
        const auto& a = f.names.as_array();
        if (std::all_of(a.begin(), a.end(), [](const json::Value& v) { return v.is_string(); })) {
          names.emplace();
          for (const auto& v : a) names->push_back(v.as_string());
        }
      }
      out.push_back(writer::FeatureSpec{name, writer::Vector{f.shape[0], std::move(names)}});
    } else if (videos && f.dtype == "video" && f.shape.size() == 3) {
      const std::optional<json::Value>& facts = f.info;  // a lambda may not capture a structured binding
      const auto text = [&facts](std::string_view key) {
        const json::Value* v = facts && facts->is_object() ? facts->find(key) : nullptr;
        return v != nullptr && v->is_string() ? v->as_string() : std::string();
      };
      out.push_back(writer::FeatureSpec{
          name, writer::Video{f.shape[0], f.shape[1], f.shape[2], text("video.codec"), text("video.pix_fmt")}});
    } else {
      return err(edit_err(quorvel::format("feature '{}' is dtype '{}' shape {} — edit ops only support flat float32 "
                                          "vector and image features (video datasets are not editable)",
                                          name, f.dtype, meta::shape_text(f.shape))));
    }
  }
  if (out.empty()) return err(edit_err("dataset declares no user features"));
  return out;
}

// Frames are labelled with tasks()[task_index], a position in the task list:
// indices with gaps would silently relabel frames.
Status require_dense_tasks(const std::string& root) {
  QV_TRY(indices, reader::load_task_indices(root));
  for (std::size_t i = 0; i < indices->size(); ++i) {
    if ((*indices)[i] != static_cast<std::int64_t>(i)) {
      return err(invalid(quorvel::format(
          "tasks.parquet task_index values are not dense from 0 ({} rows) — an edit would relabel frames",
          indices->size())));
    }
  }
  return {};
}

// The per-episode statistics that the writer does not compute, for the
// planned episodes: an episode made of one slice carries its source
// episode's values unchanged (both halves of a split carry the whole
// episode's, which is what LeRobot's per-episode quantiles are: estimates
// over the episode, not recomputable without its data). An episode joined
// from several slices gets their mean weighted by the frames each slice
// adds, the way the dataset-wide values pool episodes; null where a part is
// null or the parts' lengths differ.
stats::ExtraStats plan_extra_stats(const stats::ExtraStats& source, const Plan& plan) {
  stats::ExtraStats out;
  for (const auto& [feature, by_stat] : source) {
    for (const auto& entry : by_stat) {
      // A named reference rather than a structured binding: lambdas below capture it.
      const std::string& stat = entry.first;
      const stats::ExtraStatColumn& column = entry.second;
      stats::ExtraStatColumn planned{column.nested, {}};
      planned.rows.reserve(plan.size());
      for (const auto& p : plan) {
        // A slice beyond the source fails when the rewrite reads it.
        const auto row = [&](const Slice& s) -> const std::optional<std::vector<double>>& {
          static const std::optional<std::vector<double>> kNull;
          return s.episode < column.rows.size() ? column.rows[s.episode] : kNull;
        };
        if (p.slices.size() == 1) {
          planned.rows.push_back(row(p.slices.front()));
          continue;
        }
        std::vector<std::optional<std::vector<double>>> parts;
        std::vector<std::uint64_t> counts;
        for (const auto& s : p.slices) {
          parts.push_back(row(s));
          counts.push_back(s.to - s.from);
        }
        planned.rows.push_back(stats::pool_rows(parts, counts));
      }
      out[feature].emplace(stat, std::move(planned));
    }
  }
  return out;
}

// A video feature's pixel statistics in meta/stats.json, whose values the
// writer nests as [[v]]; set_video_stats checks them.
Result<stats::FeatureStats> video_stats_of(const json::Value& doc, const std::string& name) {
  const auto bad = [&] {
    return invalid(quorvel::format("{}: the statistics of video feature '{}' are missing or malformed",
                                   meta::kStatsPath, name));
  };
  const json::Value* entry = doc.is_object() ? doc.find(name) : nullptr;
  if (entry == nullptr || !entry->is_object()) return err(bad());
  stats::FeatureStats st;
  const std::pair<std::string_view, std::vector<double>*> lists[] = {
      {"min", &st.min}, {"max", &st.max}, {"mean", &st.mean}, {"std", &st.std}};
  for (const auto& [key, list] : lists) {
    const json::Value* v = entry->find(key);
    if (v == nullptr || !v->is_array()) return err(bad());
    for (const auto& x : v->as_array()) {
      const json::Value* leaf = &x;
      while (leaf->is_array() && leaf->as_array().size() == 1) leaf = &leaf->as_array().front();
      const auto d = leaf->as_f64();
      if (!leaf->is_number() || !d) return err(bad());
      list->push_back(*d);
    }
  }
  const json::Value* count = entry->find("count");
  if (count == nullptr || !count->is_array()) return err(bad());
  for (const auto& x : count->as_array()) {
    const auto n = x.as_u64();
    if (!n) return err(bad());
    st.count.push_back(*n);
  }
  return st;
}

// Fills the claimed directory `tmp` with the rebuilt dataset. The writer
// lives only inside this call: destroyed before the caller removes `tmp`,
// its disposal cannot recreate files there.
Status build(const std::string& tmp, const std::string& root, const DatasetReader& r, const Plan& plan,
             const Tags& tags, std::vector<writer::FeatureSpec> features, stats::ExtraStats extra) {
  const meta::Info& info = r.info();
  // Everything beside data/ and meta/ is copied first: the mp4s of video
  // features must be in place when the writer's close checks their spans.
  auto entries = fs::list_dir(root);
  if (!entries.ok()) return err(io(entries.error()));
  for (const auto& e : *entries) {
    if (e.name == "data" || e.name == "meta") continue;
    QV_TRY(copied, copy_tree(e.path, path_join(tmp, e.name)));
  }
  // A dim-1 vector keeps the column form of the source: a plain float32 (as
  // LeRobot writes it) or a list of one element (older recordings), so that
  // a dataset its tools loaded before the edit still loads after it.
  const bool has_dim1 = std::any_of(features.begin(), features.end(), [](const writer::FeatureSpec& f) {
    const auto* v = std::get_if<writer::Vector>(&f.kind);
    return v != nullptr && v->dim == 1;
  });
  if (has_dim1) {
    QV_TRY(plain, r.plain_vector_columns());
    for (auto& f : features) {
      if (auto* v = std::get_if<writer::Vector>(&f.kind); v != nullptr && v->dim == 1) {
        v->list_of_one = std::find(plain->begin(), plain->end(), f.name) == plain->end();
      }
    }
  }
  writer::DatasetSpec spec;
  spec.robot_type = info.robot_type.value_or("");
  spec.features = std::move(features);
  spec.fps = info.fps;
  spec.chunks_size = info.chunks_size;
  spec.data_files_size_in_mb = info.data_files_size_in_mb;
  // The rebuild wants no crash journal and no durable copies of saved rows:
  // a crashed edit's temporary directory is discarded whole. Image cells are
  // copied as the dataset stores them.
  QV_TRY(w, writer::DatasetWriter::create(tmp, std::move(spec),
                                          writer::WriterOptions{.journaled = false, .reencode_images = false}));
  writer::DatasetWriter& wr = **w;
  QV_TRY(carried, wr.set_extra_stats(std::move(extra)));

  // Video features: each planned episode (a whole source episode) keeps its
  // spans, by its source's episode_index, and the pixel statistics carry over.
  const std::vector<std::string> video_names = wr.video_feature_names();
  std::vector<std::map<std::int64_t, reader::VideoSpan>> spans(video_names.size());
  if (!video_names.empty()) {
    auto text = read_regular_text_file(path_join(root, meta::kStatsPath));
    if (!text.ok()) return err(Error::io(text.error()));
    QV_TRY(doc, json::parse(*text));
    // The pixel statistics cannot be recomputed without decoding; their
    // frame count is the result's.
    std::uint64_t frames = 0;
    for (const PlannedEpisode& planned : plan)
      for (const Slice& s : planned.slices) frames += s.to - s.from;
    for (std::size_t k = 0; k < video_names.size(); ++k) {
      QV_TRY(st, video_stats_of(*doc, video_names[k]));
      st->count = {frames};
      QV_TRY(set, wr.set_video_stats(video_names[k], *st));
      QV_TRY(listed, reader::load_video_spans(root, video_names[k]));
      for (const auto& span : *listed) spans[k].emplace(span.episode_index, span);
    }
  }

  std::vector<std::string> vec_names, img_names;
  for (const auto& f : wr.spec().features) {
    if (f.is_vector()) vec_names.push_back(f.name);
    if (f.is_image()) img_names.push_back(f.name);
  }
  std::vector<std::vector<double>> row_bufs(vec_names.size());
  std::vector<writer::FrameValues> values(vec_names.size());
  std::vector<writer::FrameImage> images(img_names.size());

  // A split reads one episode for two planned episodes: keep the last read.
  std::optional<std::uint64_t> cached_pos;
  EpisodeData ep;
  const double period = 1.0 / static_cast<double>(info.fps);
  std::vector<std::string> frame_tasks;
  // A frame with images costs a PNG decode; a few dozen stay well below a
  // millisecond apart. Stopping leaves only the claimed directory to remove.
  InterruptPoll interrupted(32);

  for (const auto& planned : plan) {
    frame_tasks.clear();
    double last = 0;
    for (std::size_t si = 0; si < planned.slices.size(); ++si) {
      const Slice& s = planned.slices[si];
      if (cached_pos != s.episode) {
        cached_pos.reset();
        // Rows as stored: the writer refuses a row of the wrong width with
        // the text it gives any frame.
        QV_TRY(read, r.read_episode(s.episode, reader::RowWidths::AsStored));
        ep = std::move(*read);
        cached_pos = s.episode;
      }
      const std::size_t n = ep.timestamps.size();
      if (s.to > n || s.from > s.to || s.from >= n) {
        return err(edit_err(quorvel::format("slice {}..{} out of range for episode {} (len {})", s.from, s.to,
                                            s.episode, n)));
      }
      const double t0 = ep.timestamps[s.from];
      const double offset = si == 0 ? (s.from == 0 ? 0.0 : -t0) : (last + period) - t0;
      // Columns by feature, looked up once per slice.
      std::vector<const std::vector<std::vector<float>>*> vec_cols;
      for (const auto& name : vec_names) {
        const auto it = ep.vectors.find(name);
        if (it == ep.vectors.end() || it->second.size() < s.to) {
          return err(invalid(quorvel::format("episode {} is missing feature '{}'", s.episode, name)));
        }
        vec_cols.push_back(&it->second);
      }
      std::vector<const std::vector<std::string>*> img_cols;
      for (const auto& name : img_names) {
        const auto it = ep.images.find(name);
        img_cols.push_back(it == ep.images.end() ? nullptr : &it->second);
      }
      for (std::uint64_t i = s.from; i < s.to; ++i) {
        if (interrupted()) return err(edit_err("interrupted"));
        for (std::size_t k = 0; k < vec_names.size(); ++k) {
          const auto& row = (*vec_cols[k])[i];
          row_bufs[k].assign(row.begin(), row.end());
          values[k] = writer::FrameValues{vec_names[k], row_bufs[k]};
        }
        for (std::size_t k = 0; k < img_names.size(); ++k) {
          if (img_cols[k] == nullptr || img_cols[k]->size() <= i) {
            return err(invalid(
                quorvel::format("episode {} is missing image feature '{}' frame {}", s.episode, img_names[k], i)));
          }
          const std::string& bytes = (*img_cols[k])[i];
          images[k] = writer::FrameImage{
              img_names[k],
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
        }
        const double t = ep.timestamps[i] + offset;
        QV_TRY(added, wr.add_frame_at_with_images(values, images, t));
        last = t;
        const std::int64_t task = i < ep.task_index.size() ? ep.task_index[i] : -1;
        if (task < 0 || static_cast<std::uint64_t>(task) >= r.tasks().size()) {
          return err(invalid(quorvel::format("episode {}: frame {} has task_index {} outside tasks.parquet ({})",
                                             s.episode, i, task, r.tasks().size())));
        }
        frame_tasks.push_back(r.tasks()[static_cast<std::size_t>(task)]);
      }
    }
    for (std::size_t k = 0; k < video_names.size(); ++k) {
      // Only a whole source episode has a span to keep.
      if (planned.slices.size() != 1) return err(edit_err("an episode joined from several cannot keep its video spans"));
      const Slice& s = planned.slices.front();
      const auto& source = r.episodes()[s.episode];
      const auto span = spans[k].find(source.episode_index);
      if (s.from != 0 || s.to != length_of(r, s.episode) || span == spans[k].end())
        return err(edit_err(quorvel::format("episode {} has no span of video feature '{}' to keep",
                                            source.episode_index, video_names[k])));
      const reader::VideoSpan& v = span->second;
      QV_TRY(registered, wr.register_episode_video(video_names[k], v.chunk_index, v.file_index, v.from_timestamp,
                                                   v.to_timestamp));
    }
    QV_TRY(saved, wr.save_episode_with_tasks(planned.tasks, frame_tasks));
  }
  QV_TRY(finished, wr.finalize());
  w->reset();

  QV_TRY(kept, preserve_unknown_info_fields(tmp, root));
  // The claimed directory is this edit's alone: no writer to lock out and
  // no other process's temporaries.
  auto tagged = fs::write_file_durable(path_join(tmp, kTagsPath), tags_text(tags));
  if (!tagged.ok()) return err(io(tagged.error()));
  // Everything reaches storage before the swap makes it the dataset.
  auto synced = fs::sync_tree(tmp);
  if (!synced.ok()) return err(io(synced.error()));
  return {};
}

// Swaps the rebuilt tree at tmp in for root by two renames, where the file
// system cannot exchange. A process that dies between them leaves the
// dataset only at the old path.
Status swap_by_renames(const std::string& root, const std::string& tmp, const std::string& old) {
  bool moved = false;
  auto first = fs::rename_durable(root, old, moved);
  if (!first.ok()) {
    if (moved) (void)fs::rename_durable(old, root);
    (void)fs::remove_tree(tmp);
    return err(io(first.error()));
  }
  bool placed = false;
  auto second = fs::rename_durable(tmp, root, placed);
  if (!second.ok()) {
    // Placed: the rebuilt dataset is in place and the old copy stays at
    // `old`, blocking a retry that would apply the edit twice.
    if (!placed) {
      (void)fs::rename_durable(old, root);
      (void)fs::remove_tree(tmp);
    }
    return err(io(second.error()));
  }
  auto removed = fs::remove_tree(old);
  if (!removed.ok()) return err(io(removed.error()));
  return {};
}

// One atomic exchange puts the rebuilt dataset at root; the old copy, now at
// tmp, moves to old and is removed. After the exchange every failure leaves
// the old copy behind as a leftover, so that a retry cannot apply the edit
// twice.
Status swap_in(const std::string& root, const std::string& tmp, const std::string& old) {
  bool exchanged = false;
  auto x = fs::exchange(tmp, root, exchanged);
  if (!x.ok()) {
    if (exchanged) return err(io(x.error()));
    if (fs::exchange_unsupported(x.error())) return swap_by_renames(root, tmp, old);
    (void)fs::remove_tree(tmp);
    return err(io(x.error()));
  }
  auto moved = fs::rename_no_replace(tmp, old);
  if (!moved.ok()) return err(io(moved.error()));
  auto removed = fs::remove_tree(old);
  if (!removed.ok()) return err(io(removed.error()));
  return {};
}

// Which directory a path names, to notice that another edit swapped a new
// one in between opening the dataset and claiming it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// videos: the dataset may declare video features (a plan of whole episodes).
Status rewrite_impl(const std::string& root, const DatasetReader& r, const Plan& plan, const Tags& tags,
                    std::optional<Identity> opened, bool videos = false);

}  // namespace

// ---- tags --------------------------------------------------------------------

Result<Tags> read_tags(const std::string& root) { return read_tags_impl(root, false); }

std::string tags_text(const Tags& tags) {
  json::Value::Object members;
  for (const auto& [index, list] : tags) {
    if (list.empty()) continue;
    json::Value::Array a;
    a.reserve(list.size());
    for (const auto& t : list) a.emplace_back(t);
    members.emplace_back(quorvel::format("{}", index), json::Value(std::move(a)));
  }
  return json::to_pretty(json::Value::object(std::move(members)));
}

Status write_tags(const std::string& root, const Tags& tags) {
  const std::string meta_dir = path_join(root, "meta");
  struct stat st {};
  if (meta_dir.find('\0') != std::string::npos || ::stat(meta_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err(invalid(quorvel::format("{} is not a dataset (no meta/ directory)", root)));
  }
  // A live recording holds the writer's lock on its directory: its
  // metadata is not written yet, and tags would land in a dataset that may
  // still be abandoned. Held until the sidecar is in place, the lock also
  // keeps a second tag writer from replacing it meanwhile.
  QV_TRY(lock, detail::lock_dir(root));
  const std::string path = path_join(root, kTagsPath);
  // A tag writer killed before its rename left its temporary in "meta";
  // nothing else would ever remove it.
  auto tidied = fs::remove_dead_temps(path);
  if (!tidied.ok()) return err(io(tidied.error()));
  auto w = fs::write_file_durable(path, tags_text(tags));
  if (!w.ok()) return err(io(w.error()));
  return {};
}

// ---- remaps ------------------------------------------------------------------

Tags remap_split(const Tags& tags, std::uint64_t episode) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Tags out;
  for (const auto& [k, list] : tags) {
    if (k < episode) {
      out[k] = list;
    } else if (k == episode) {
      out[k] = list;
      if (k != kMax) out[k + 1] = list;
    } else if (k != kMax) {  // the last index has no place to move to
      out[k + 1] = list;
    }
  }
  return out;
}

Tags remap_merge(const Tags& tags, std::uint64_t first, std::uint64_t second) {
  Tags out;
  for (const auto& [k, list] : tags) {
    if (k < second) {
      append_new(out[k], list);
    } else if (k == second) {
      append_new(out[first], list);
    } else {
      out.insert_or_assign(k - 1, list);
    }
  }
  return out;
}

Tags remap_delete(const Tags& tags, const std::vector<std::uint64_t>& kept) {
  Tags out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto it = tags.find(kept[i]);
    if (it != tags.end()) out[i] = it->second;
  }
  return out;
}

// ---- plans -------------------------------------------------------------------

Result<Planned> plan_split(const DatasetReader& r, std::uint64_t episode, std::uint64_t frame) {
  const std::size_t n = r.episodes().size();
  if (episode >= n) return err(edit_err(quorvel::format("episode {} of {}", episode, n)));
  const std::uint64_t len = length_of(r, episode);
  if (frame == 0 || frame >= len) {
    return err(edit_err(quorvel::format("split frame must be in (0, {}), got {}", len, frame)));
  }
  Planned p;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k == episode) {
      p.plan.push_back(PlannedEpisode{{Slice{0, frame, k}}, r.episodes()[k].tasks});
      p.plan.push_back(PlannedEpisode{{Slice{frame, len, k}}, r.episodes()[k].tasks});
    } else {
      p.plan.push_back(whole(r, k));
    }
  }
  QV_TRY(nonempty, refuse_empty_sources(r, p.plan));
  QV_TRY(tags, read_tags_impl(r.root(), true));
  p.tags = remap_split(*tags, episode);
  return p;
}

Result<Planned> plan_merge(const DatasetReader& r, std::uint64_t first, std::uint64_t second) {
  const std::size_t n = r.episodes().size();
  if (first >= n || second >= n) {
    return err(edit_err(quorvel::format("episode {} of {}", std::max(first, second), n)));
  }
  if (second != first + 1) {
    return err(edit_err(
        quorvel::format("episodes {} and {} are not adjacent (need second == first + 1)", first, second)));
  }
  Planned p;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k == second) continue;
    if (k == first) {
      PlannedEpisode merged{{Slice{0, length_of(r, first), first}, Slice{0, length_of(r, second), second}},
                            r.episodes()[first].tasks};
      for (const auto& t : r.episodes()[second].tasks)
        if (std::find(merged.tasks.begin(), merged.tasks.end(), t) == merged.tasks.end()) merged.tasks.push_back(t);
      p.plan.push_back(std::move(merged));
    } else {
      p.plan.push_back(whole(r, k));
    }
  }
  QV_TRY(nonempty, refuse_empty_sources(r, p.plan));
  QV_TRY(tags, read_tags_impl(r.root(), true));
  p.tags = remap_merge(*tags, first, second);
  return p;
}

Result<Planned> plan_delete(const DatasetReader& r, std::vector<std::uint64_t> episodes) {
  const std::size_t n = r.episodes().size();
  if (episodes.empty()) return err(edit_err("no episodes to delete"));
  std::sort(episodes.begin(), episodes.end());
  episodes.erase(std::unique(episodes.begin(), episodes.end()), episodes.end());
  for (const std::uint64_t e : episodes)
    if (e >= n) return err(edit_err(quorvel::format("episode {} of {}", e, n)));
  if (episodes.size() == n) {
    return err(edit_err("refusing to delete every episode (the result would not be loadable)"));
  }
  Planned p;
  std::vector<std::uint64_t> kept;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (std::binary_search(episodes.begin(), episodes.end(), k)) continue;
    kept.push_back(k);
    p.plan.push_back(whole(r, k));
  }
  QV_TRY(nonempty, refuse_empty_sources(r, p.plan));
  QV_TRY(tags, read_tags_impl(r.root(), true));
  p.tags = remap_delete(*tags, kept);
  return p;
}

// ---- the operations ----------------------------------------------------------

Result<std::string> dataset_root(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return err(invalid(quorvel::format("cannot resolve {}: {}", path, kNulInFileNameText)));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return err(invalid(quorvel::format("cannot resolve {}: {}", path, os_error_text(errno))));
  std::string canonical(resolved.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err(invalid(quorvel::format("{} is not a directory", canonical)));
  }
  return canonical;
}

Status split_episode(const std::string& root, std::uint64_t episode, std::uint64_t frame) {
  QV_TRY(resolved, dataset_root(root));
  const auto opened = identity_of(*resolved);
  QV_TRY(r, DatasetReader::open(*resolved));
  QV_TRY(p, plan_split(*r, episode, frame));
  return rewrite_impl(*resolved, *r, p->plan, p->tags, opened);
}

Status merge_episodes(const std::string& root, std::uint64_t first, std::uint64_t second) {
  QV_TRY(resolved, dataset_root(root));
  const auto opened = identity_of(*resolved);
  QV_TRY(r, DatasetReader::open(*resolved));
  QV_TRY(p, plan_merge(*r, first, second));
  return rewrite_impl(*resolved, *r, p->plan, p->tags, opened);
}

Status delete_episodes(const std::string& root, std::vector<std::uint64_t> episodes) {
  QV_TRY(resolved, dataset_root(root));
  const auto opened = identity_of(*resolved);
  QV_TRY(r, DatasetReader::open(*resolved));
  QV_TRY(p, plan_delete(*r, std::move(episodes)));
  return rewrite_impl(*resolved, *r, p->plan, p->tags, opened);
}

Status delete_episodes_keeping_videos(const std::string& root, std::vector<std::uint64_t> episodes) {
  QV_TRY(resolved, dataset_root(root));
  const auto opened = identity_of(*resolved);
  QV_TRY(r, DatasetReader::open(*resolved));
  QV_TRY(p, plan_delete(*r, std::move(episodes)));
  return rewrite_impl(*resolved, *r, p->plan, p->tags, opened, true);
}

Status rewrite(const std::string& root, const DatasetReader& r, const Plan& plan, const Tags& tags) {
  return rewrite_impl(root, r, plan, tags, std::nullopt);
}

namespace {

Status rewrite_impl(const std::string& root, const DatasetReader& r, const Plan& plan, const Tags& tags,
                    std::optional<Identity> opened, bool videos) {
  QV_TRY(features, declare_features(r.info(), videos));
  QV_TRY(dense, require_dense_tasks(root));
  // Statistics other producers keep per episode (LeRobot's quantiles) are
  // carried through; a column that cannot be read refuses the edit rather
  // than being dropped.
  QV_TRY(extra, reader::load_extra_stats(root));
  for (const auto& [feature, by_stat] : *extra) {
    for (const auto& [stat, column] : by_stat) {
      if (column.rows.size() != r.episodes().size()) {
        return err(invalid(quorvel::format("meta/episodes holds {} rows of 'stats/{}/{}' for {} episodes",
                                           column.rows.size(), feature, stat, r.episodes().size())));
      }
    }
  }
  stats::ExtraStats planned_extra = plan_extra_stats(*extra, plan);

  const auto name = path_file_name(root);
  if (!name || *name == "." || !is_valid_utf8(*name)) {
    return err(invalid(quorvel::format("bad dataset path {}", root)));
  }
  const auto parent = path_parent(root);
  if (!parent || parent->empty()) return err(invalid(quorvel::format("dataset {} has no parent dir", root)));
  const std::string tmp = path_join(*parent, std::string(*name) + ".quorvel-edit-tmp");
  const std::string old = path_join(*parent, std::string(*name) + ".quorvel-edit-old");

  struct stat st {};
  if (::lstat(old.c_str(), &st) == 0) {
    return err(edit_err(quorvel::format("{} exists — leftover of a crashed edit; inspect/remove it first", old)));
  }
  if (errno != ENOENT) return err(Error::io(os_error_text(errno)));

  bool made = false;
  auto claim = fs::make_dir(tmp, made);
  if (!claim.ok()) {
    if (!made) {
      return err(edit_err(quorvel::format("cannot claim {} — leftover of a crashed edit, or another edit is running "
                                          "right now; inspect/remove it first ({})",
                                          tmp, claim.error().text)));
    }
    (void)fs::remove_tree(tmp);
    return err(io(claim.error()));
  }
  // Another edit may have swapped its result in after this one opened the
  // dataset (its claim was gone by the time ours was made). Rebuilding would
  // mix that dataset's files with the metadata read before.
  if (opened && identity_of(root) != opened) {
    (void)fs::remove_tree(tmp);
    return err(edit_err(quorvel::format(
        "{} was replaced by another edit while this one was being prepared; nothing was changed — run it again",
        root)));
  }
  auto built = build(tmp, root, r, plan, tags, std::move(*features), std::move(planned_extra));
  if (!built.ok()) {
    (void)fs::remove_tree(tmp);
    return built;
  }
  return swap_in(root, tmp, old);
}

}  // namespace

Status preserve_unknown_info_fields(const std::string& new_root, const std::string& old_root) {
  auto old_text = read_regular_text_file(path_join(old_root, meta::kInfoPath));
  if (!old_text.ok()) return err(Error::io(old_text.error()));
  const std::string new_path = path_join(new_root, meta::kInfoPath);
  auto new_text = read_regular_text_file(new_path);
  if (!new_text.ok()) return err(Error::io(new_text.error()));
  QV_TRY(old_v, json::parse(*old_text));
  QV_TRY(new_v, json::parse(*new_text));
  if (!old_v->is_object() || !new_v->is_object()) return {};
  for (const auto& [key, value] : old_v->as_object()) {
    if (key == "robot_type" || new_v->find(key) == nullptr) new_v->set(key, value);
  }
  auto w = fs::write_file_durable(new_path, json::to_pretty(*new_v));
  if (!w.ok()) return err(io(w.error()));
  return {};
}

Status copy_tree(const std::string& src, const std::string& dst) {
  // Checked before anything is copied: a link or special file would be lost
  // (or, followed, would pull outside files in) once the swap replaces the root.
  std::string special;
  auto walked = fs::walk(src, [&](const fs::Entry& e) -> fs::FsResult<void> {
    if (e.kind == fs::Kind::kLink || e.kind == fs::Kind::kOther) {
      special = e.path;
      return err(fs::Error{0, e.path, "special file"});
    }
    return {};
  });
  if (!special.empty()) {
    return err(edit_err(quorvel::format("refusing to edit: {} is neither a plain file nor a directory — the rewrite "
                                        "cannot preserve it, and the swap would destroy it",
                                        special)));
  }
  if (!walked.ok()) return err(io(walked.error()));
  if (const auto parent = path_parent(dst); parent && !parent->empty()) {
    auto made = fs::make_dirs(*parent);
    if (!made.ok()) return err(io(made.error()));
  }
  auto copied = fs::copy_tree(src, dst);
  if (!copied.ok()) return err(io(copied.error()));
  return {};
}

}  // namespace quorvel::dataset::edit
