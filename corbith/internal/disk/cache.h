// The per-user cache of uncompressed raw base images, one file per image
// name, filled from a resource folder holding the image packed with
// Zstandard or plain. A cached image is used as it is; nothing refreshes or
// deletes it.
#pragma once

#include <string>

#include "base/error.h"

namespace corbith::internal::disk {

class ImageManager {
 public:
  // `base`\<application>\vm-images on the host's own per-user data folder.
  ImageManager(std::string cache_directory, std::string resource_directory,
               std::string image_name)
      : cacheDirectory(std::move(cache_directory)),
        resourceDirectory(std::move(resource_directory)),
        imageName(std::move(image_name)) {}

  // The cached raw image's path, filling the cache first when needed.
  base::Result<std::string> PrepareImage() const;

  const std::string cacheDirectory;
  const std::string resourceDirectory;
  const std::string imageName;
};

// Empty arguments take their defaults: application "orvane-desk", image
// "linux-vm", resources beside the running program. The cache lives under
// LOCALAPPDATA when set, else under $XDG_DATA_HOME (or ~/.local/share).
ImageManager NewImageManager(std::string application, std::string image_name,
                             std::string resource_directory);

// The per-user local application-data folder: LOCALAPPDATA when set, else
// XDG_DATA_HOME, else ~/.local/share.
std::string UserDataFolder();

// Decompresses into the cache, seeking over zero blocks.
base::Status decompressZst(const std::string& src, const std::string& dst);

}  // namespace corbith::internal::disk
