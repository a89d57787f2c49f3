// Test doubles of the skill sources on loopback: GitHub's web and tarball
// hosts, the skills directory site, ClawHub with its fallback download host
// and the object storage that serves skill archives. Each is its own server
// (a role is told apart by its port), and Install() points the
// KESTOV_ENDPOINT_* settings at them (Restore() puts the old values back).
//
// Also builders of the archives those hosts serve, including hostile ones.
//
//   FakeSkillHosts hosts;  hosts.Install();
//   hosts.storage.Answer("GET", "/bkt/pdf.zip", Reply::Raw(200, zip, "..."));
//   ... import "http://127.0.0.1:<storage port>/bkt/pdf.zip" ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/rererora/fake_server.h"

namespace testing_support::skillsource {

using rererora::FakeServer;
using rererora::Reply;
using rererora::Request;

class FakeSkillHosts {
 public:
  FakeSkillHosts();
  ~FakeSkillHosts();

  // Sets KESTOV_ENDPOINT_{GITHUB,GITHUB_ARCHIVE,SKILLS_SITE,CLAWHUB,
  // CLAWHUB_FALLBACK,STOVIK_SKILLS}; the destructor restores them.
  void Install();

  // Serves `tar_gz` for /<owner>/<repo>/tar.gz/<ref> on the archive host.
  void AddTarball(const std::string& owner, const std::string& repo,
                  const std::string& ref, std::string tar_gz);
  // Serves `zip` for /api/v1/download?slug=<slug> on ClawHub (and on the
  // fallback host when `fallback`).
  void AddClawHub(const std::string& slug, std::string zip,
                  bool fallback = false);
  // Serves `zip` at `path` of the object storage.
  void AddObject(const std::string& path, std::string zip);
  // URLs as a user would paste them.
  std::string ObjectURL(const std::string& path) const;
  std::string GitHubURL(const std::string& path) const;
  std::string SiteURL(const std::string& path) const;
  std::string ClawHubURL(const std::string& path) const;

  FakeServer github, archive, site, clawhub, clawhub_fallback, storage;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One archive entry. `type`: 'f' file, 'd' directory, 'l' symbolic link,
// 'h' hard link (to `link`).
struct Entry {
  Entry(std::string name, std::string data, char type = 'f',
        std::string link = "", unsigned mode = 0644)
      : name(std::move(name)),
        data(std::move(data)),
        type(type),
        link(std::move(link)),
        mode(mode) {}
  std::string name;
  std::string data;
  char type = 'f';
  std::string link;
  unsigned mode = 0644;
  // Tarballs: when set, a sparse file of this size holding `data` at
  // `sparse_offset` and holes around it.
  uint64_t sparse_size = 0;
  uint64_t sparse_offset = 0;
};

std::string MakeZip(const std::vector<Entry>& entries);
std::string MakeTarGz(const std::vector<Entry>& entries);

// One stored entry of a zip written byte by byte: its name exactly as given,
// flagged as UTF-8 or not, and headers that may state another size or
// checksum than its data have.
struct RawZipEntry {
  std::string name;
  std::string data;
  bool utf8 = false;                 // general-purpose flag bit 11
  std::optional<uint32_t> declared;  // unpacked size; the data's by default
  std::optional<uint32_t> crc;       // the data's CRC-32 by default
};
std::string MakeRawZip(const std::vector<RawZipEntry>& entries);

// SKILL.md text with a header naming the skill.
std::string SkillMd(const std::string& name,
                    const std::string& description = "does things");

}  // namespace testing_support::skillsource
