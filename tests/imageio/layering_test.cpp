// The readers, the shared metadata parsers and the services reach down, never up: no include
// circle in imageio/ passes through any of them. A module is a header with the source file of
// the same name, or a whole reader folder (formats/tiff: the files of one large reader call
// each other freely); it depends on the modules whose headers its files include.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

// Module names relative to imageio/, without extension ("formats/jpeg", "metadata/exif").
Graph IncludeGraph(const fs::path& imageio) {
  const fs::path top = imageio.parent_path();
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  auto module = [&](const fs::path& file) {
    const fs::path rel = fs::relative(file, imageio);
    auto part = rel.begin();
    if (*part == "formats" && std::distance(rel.begin(), rel.end()) > 2) return "formats/" + std::next(part)->string();
    return fs::path(rel).replace_extension().generic_string();
  };
  Graph g;
  for (const auto& entry : fs::recursive_directory_iterator(imageio)) {
    const fs::path f = entry.path();
    if (!entry.is_regular_file() || (f.extension() != ".h" && f.extension() != ".cpp")) continue;
    const std::string from = module(f);
    g[from];
    std::ifstream in(f);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      // The compiler looks beside the file, then in the tree's root and in imageio/.
      for (const fs::path& base : {f.parent_path(), top, imageio}) {
        const fs::path target = (base / m[1].str()).lexically_normal();
        if (!fs::exists(target)) continue;
        const std::string rel = fs::relative(target, imageio).generic_string();
        if (rel.rfind("..", 0) != 0) {
          const std::string to = module(target);
          if (to != from) g[from].insert(to);
        }
        break;
      }
    }
  }
  return g;
}

// The strongly connected components of more than one module: the include circles.
std::vector<std::vector<std::string>> Circles(const Graph& g) {
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> onStack;
  std::vector<std::vector<std::string>> out;
  int counter = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    onStack.insert(v);
    for (const std::string& w : g.at(v)) {
      if (!g.count(w)) continue;
      if (!index.count(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack.count(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> comp;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      onStack.erase(w);
      comp.push_back(w);
    } while (w != v);
    if (comp.size() > 1) out.push_back(comp);
  };
  for (const auto& [v, _] : g)
    if (!index.count(v)) visit(v);
  return out;
}

TEST(Layering, NoReaderMetadataOrServiceModuleIsInAnIncludeCircle) {
  const fs::path imageio = fs::path(lvtest::FixturePath("")).parent_path().parent_path().parent_path() / "imageio";
  ASSERT_TRUE(fs::exists(imageio / "imageio.h")) << imageio;
  const Graph g = IncludeGraph(imageio);
  ASSERT_GT(g.size(), 40u);
  // The detector sees a circle when there is one.
  EXPECT_EQ(Circles({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}}).size(), 1u);
  for (const auto& circle : Circles(g)) {
    std::string names;
    bool lower = false;
    for (const std::string& m : circle) {
      names += " " + m;
      for (const char* dir : {"formats/", "metadata/", "services/"})
        if (m.rfind(dir, 0) == 0) lower = true;
    }
    EXPECT_FALSE(lower) << "include circle:" << names;
  }
}

}  // namespace
