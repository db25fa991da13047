#pragma once
// The 7-dof primitive arm of the collision tests and its cluttered box scenes
// (quorvel-collision/tests/data), shared by the planner tests.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/collision/collision.hpp"
#include "quorvel/model/model.hpp"

namespace quorvel::planning::testing {

// This component has no data directory of its own: the files sit beside the
// collision tests.
inline std::string collision_data(const std::string& file) {
  const std::string own = QUORVEL_TEST_DATA_DIR;
  return own.substr(0, own.rfind("/quorvel-planning/")) + "/quorvel-collision/tests/data/" + file;
}

inline std::shared_ptr<const model::Model> arm7() {
  auto m = model::Model::from_urdf(collision_data("arm7_prims.urdf"));
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return std::make_shared<const model::Model>(std::move(m).value());
}

struct Scene {
  std::string name;
  collision::WorldScene world;
  std::vector<double> start, goal;  // free, with a blocked straight edge
};

inline std::vector<double> numbers(const json::Value& v) {
  std::vector<double> out;
  for (const json::Value& x : v.as_array()) out.push_back(x.as_f64().value_or(0.0));
  return out;
}

inline std::vector<Scene> arm7_scenes() {
  auto text = read_text_file(collision_data("arm7_scenes.json"));
  EXPECT_TRUE(text.ok());
  auto doc = json::parse(text.ok() ? *text : std::string("{}"));
  EXPECT_TRUE(doc.ok());
  std::vector<Scene> scenes;
  if (!doc.ok() || doc->find("scenes") == nullptr) return scenes;
  for (const json::Value& s : doc->find("scenes")->as_array()) {
    Scene scene;
    scene.name = std::string(s.find("name")->as_string());
    if (const json::Value* g = s.find("ground"); g != nullptr && !g->is_null()) scene.world.ground = g->as_f64();
    for (const json::Value& box : s.find("boxes")->as_array()) {
      const auto c = numbers(box.as_array()[0]);
      const auto h = numbers(box.as_array()[1]);
      scene.world.boxes.push_back({spatial::Vector3d(c[0], c[1], c[2]), spatial::Vector3d(h[0], h[1], h[2])});
    }
    scene.start = numbers(*s.find("start"));
    scene.goal = numbers(*s.find("goal"));
    scenes.push_back(std::move(scene));
  }
  return scenes;
}

}  // namespace quorvel::planning::testing
