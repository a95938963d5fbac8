/*
 * Reads the manifest once, when a bundle is made, and answers resource lookups from that list. A
 * picture request goes from name to listed entry to existing file, then to a cache of decoded
 * images under the bundle's own lock. The main bundle is made on first use under a separate lock,
 * unless setMain supplied one before.
 */
#include "platform/ui/bundle.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/ui/file_manager.h"
#include "platform/ui/ui_text.h"

#ifndef NB_APP_VERSION
#define NB_APP_VERSION "1.0.0.1"
#endif
#ifndef NB_RESOURCE_DIR
#define NB_RESOURCE_DIR "resources"
#endif

namespace ui {

namespace {
std::mutex g_main_mu;
std::shared_ptr<Bundle> g_main;
}  // namespace

std::string Bundle::defaultResourceDirectory() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("NB_RESOURCE_DIR"); d && *d) return d;
  return NB_RESOURCE_DIR;
}

Bundle& Bundle::main() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (!g_main) g_main = std::make_shared<Bundle>(defaultResourceDirectory());
  // The reference outlives the lock; it stays good until setMain replaces the bundle, or longer if
  // another owner holds it.
  return *g_main;
}

void Bundle::setMain(std::shared_ptr<Bundle> bundle) {
  std::lock_guard<std::mutex> lock(g_main_mu);
  // A null bundle makes the next main() build the default one again.
  g_main = std::move(bundle);
}

std::vector<BundleResource> Bundle::parseManifest(const std::string& text,
                                                  std::vector<int>* bad_lines) {
  std::vector<BundleResource> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    BundleResource r;
    std::string extra;
    if (!(words >> r.name)) continue;  // blank or comment
    // All four fields must read and a fifth word must not follow. "star png 32 32" passes; "star
    // png 32" and "star png 0 32" are reported as bad. A name may not hold a slash, since it
    // becomes a file name in the directory.
    bool ok = static_cast<bool>(words >> r.kind >> r.width >> r.height) && !(words >> extra) &&
              (r.kind == "png" || r.kind == "wav") && r.width >= 0 && r.height >= 0 &&
              (r.kind != "png" || (r.width > 0 && r.height > 0)) &&
              r.name.find('/') == std::string::npos && r.name != "." && r.name != "..";
    if (!ok) {
      if (bad_lines) bad_lines->push_back(number);
      continue;
    }
    out.push_back(r);
  }
  return out;
}

Bundle::Bundle(std::string resource_dir) : dir_(std::move(resource_dir)) {
  info_["CFBundleVersion"] = NB_APP_VERSION;
  std::ifstream in(dir_ + "/manifest.txt", std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  resources_ = parseManifest(text, &errors_);
}

std::string Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? std::string() : it->second;
}

void Bundle::setInfoValue(const std::string& key, const std::string& value) { info_[key] = value; }

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
  for (const auto& r : resources_) {
    // The first match decides: if its file is missing, a later duplicate line is not tried.
    if (r.name != name || r.kind != type) continue;
    std::string path = dir_ + "/" + name + "." + type;
    return FileManager::fileExists(path) ? path : std::string();
  }
  return {};
}

std::string Bundle::pathForImage(const std::string& name) const {
  std::string base = name;
  if (endsWith(base, ".png")) base.resize(base.size() - 4);
  return pathForResource(base, "png");
}

ImageRef Bundle::image(const std::string& name) {
  std::string path = pathForImage(name);
  if (path.empty()) return nullptr;
  // Held while reading and decoding, so two threads asking for one picture get the same image.
  std::lock_guard<std::mutex> lock(mu_);
  // The path is the key, so "star" and "star.png" share one entry.
  auto it = images_.find(path);
  if (it != images_.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImageRef img = Image::fromData(bytes, name);
  // A failure is not cached, so the next call tries the file again.
  if (img) images_[path] = img;
  return img;
}

}  // namespace ui
