// The application bundle of the stand-in UI: its information values and its resources.
//
// Resources live in one directory with a manifest, "manifest.txt": one resource per line,
// "name kind width height" separated by blanks ("#" starts a comment), kind "png" (width and
// height in points) or "wav" (width: the length in milliseconds, height 0). The resource of a
// line is the file "<name>.<kind>" beside the manifest. The build writes placeholder files for
// the manifest of platform/ui/resources (tools/gen); the main bundle reads the directory the
// build wrote, "--resources DIR" or the NB_RESOURCE_DIR variable.
//
// Threads: read from any thread once made; make and replace the main bundle on the main
// thread before other threads use it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace ui {

struct BundleResource {
  std::string name;
  std::string kind;  // "png" or "wav"
  int width = 0;
  int height = 0;
};

class Bundle {
 public:
  static Bundle& main();
  static void setMain(std::shared_ptr<Bundle> bundle);
  // NB_RESOURCE_DIR when set, else the directory the build wrote.
  static std::string defaultResourceDirectory();

  // Reads dir/manifest.txt (a missing or damaged manifest gives no resources).
  explicit Bundle(std::string resource_dir);

  // "CFBundleVersion": the build's dotted four-number version; other keys are empty unless
  // set.
  std::string objectForInfoDictionaryKey(const std::string& key) const;
  void setInfoValue(const std::string& key, const std::string& value);

  // The file of a listed resource of that kind that exists; empty otherwise.
  std::string pathForResource(const std::string& name, const std::string& type) const;
  // A picture by name, with or without ".png".
  std::string pathForImage(const std::string& name) const;
  // The picture, read once and shared; none when missing or not a picture.
  ImageRef image(const std::string& name);

  const std::string& resourceDirectory() const { return dir_; }
  const std::vector<BundleResource>& resources() const { return resources_; }
  // The manifest's damaged lines (1-based), empty when it read cleanly.
  const std::vector<int>& manifestErrors() const { return errors_; }

  // The manifest parser, shared with the resource generator's tests.
  static std::vector<BundleResource> parseManifest(const std::string& text,
                                                   std::vector<int>* bad_lines);

 private:
  std::string dir_;
  std::vector<BundleResource> resources_;
  std::vector<int> errors_;
  std::map<std::string, std::string> info_;
  std::mutex mu_;
  std::map<std::string, ImageRef> images_;
};

}  // namespace ui
