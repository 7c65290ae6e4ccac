// The skin: where layouts and images come from. Either a zip archive held in memory (the
// installer's "ZIPRES"/102 resource) or, when none is set, files under the resource path.
// Image names in layouts are member names of the archive ("img/close_btn_normal.png"); an
// absolute file path names a file on disk (downloaded pictures).
// Its owner (the process object, a tool's main, a test's environment) makes one, registers it
// with a Scope for as long as windows may draw, and sets it up before the first window is made;
// afterwards only the UI thread touches it. Windows and controls reach it through Current().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/current.h"
#include "skinui/image.h"

namespace skinui {

class Skin {
 public:
  Skin() = default;
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  // Registers a skin as the current one until the Scope ends.
  using Scope = base::Current<Skin>::Scope;
  // The registered skin; drawing without one is a programming error and aborts, naming it.
  static Skin& Current() { return base::Current<Skin>::Require("skin"); }

  // Reads every member of an in-memory zip archive and makes it the skin. False, with the
  // previous skin left as it was, when the bytes are not a readable zip or a member is
  // larger than 64 MiB. The bytes are copied.
  bool SetZip(std::span<const uint8_t> bytes);
  // Folder that relative names are looked up in when no zip is set.
  void SetResourcePath(std::string dir);
  const std::string& resource_path() const { return resource_path_; }
  // Forgets the zip, the resource path and every cached image.
  void Reset();

  bool has_zip() const { return has_zip_; }
  std::vector<std::string> MemberNames() const;

  // The bytes of a layout or any other member; nullopt when the skin has no such member.
  std::optional<std::vector<uint8_t>> ReadMember(std::string_view name) const;
  // The named image, decoded once and kept (archive members) or read on every call (files
  // on disk, which may change). nullptr when the skin has no such image; drawing code
  // treats that as "no image".
  ImagePtr LoadImage(std::string_view name);

 private:
  bool has_zip_ = false;
  std::map<std::string, std::vector<uint8_t>, std::less<>> members_;
  std::map<std::string, ImagePtr, std::less<>> image_cache_;
  std::string resource_path_;
};

// Reads a zip (or any archive libarchive knows) from memory into name → bytes. nullopt when
// the archive cannot be read.
std::optional<std::map<std::string, std::vector<uint8_t>, std::less<>>> ReadZip(std::span<const uint8_t> bytes);

}  // namespace skinui
