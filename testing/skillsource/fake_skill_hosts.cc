/*
 * Serves skill archives from loopback servers and builds those archives, ordinary ones through
 * libarchive and deliberately inconsistent ones byte by byte. Install() points one environment
 * setting per role at the matching server, and the destructor puts the earlier values back from
 * saved_. An archive goes from MakeZip, MakeTarGz or MakeRawZip into an Add method, which
 * registers it as an HTTP answer on one of the servers.
 */
#include "testing/skillsource/fake_skill_hosts.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testing_support::skillsource {

namespace {

// Install() pairs this list with its servers array by index, so both must keep the same order:
// kRoles[3], CLAWHUB, goes with servers[3], clawhub.
constexpr const char* kRoles[] = {"GITHUB",           "GITHUB_ARCHIVE",
                                  "SKILLS_SITE",      "CLAWHUB",
                                  "CLAWHUB_FALLBACK", "STOVIK_SKILLS"};

Reply Archive(std::string bytes) {
  return Reply::Raw(200, std::move(bytes), "application/octet-stream");
}

// Runs one libarchive writer over the entries and collects its output in memory; the flag picks
// plain zip or gzipped pax tar.
std::string Write(const std::vector<Entry>& entries, bool zip) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  // A value of 1 turns off the padding of the final block, so the bytes end where the archive
  // does.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  // The callback appends each block to `out` and reports all n bytes as taken, since a smaller
  // count would mean a short write.
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf),
                                                n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        archive_entry_set_size(ae, 0);
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        if (e.sparse_size > 0) {
          // The full size replaces the data size set above. With sparse_size 1048576,
          // sparse_offset 4096 and 10 bytes of data, the entry states 1 MiB but maps only bytes
          // 4096 to 4105.
          archive_entry_set_size(ae, static_cast<la_int64_t>(e.sparse_size));
          archive_entry_sparse_add_entry(
              ae, static_cast<la_int64_t>(e.sparse_offset),
              static_cast<la_int64_t>(e.data.size()));
        }
    }
    if (archive_write_header(a.get(), ae) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
    // The writer takes a sparse file's bytes from its start and keeps those
    // of its data regions: the hole before the data is given too.
    const std::string zeros(e.sparse_offset > 0 ? 64 << 10 : 0, '\0');
    // An offset of 100000 is written as 65536 zeros and then 34464; with offset 0 the buffer is
    // empty and the loop does not run.
    for (uint64_t at = 0; at < e.sparse_offset;) {
      const size_t n = std::min<uint64_t>(zeros.size(), e.sparse_offset - at);
      archive_write_data(a.get(), zeros.data(), n);
      at += n;
    }
    if (e.type == 'f' && !e.data.empty()) {
      archive_write_data(a.get(), e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  // Closing flushes the compressor and writes the trailer, such as a zip's central directory, so
  // `out` is complete only after it.
  archive_write_close(a.get());
  return out;
}

// Low byte first, as zip fields are little-endian: 0x0800 becomes the bytes 00 08.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

FakeSkillHosts::FakeSkillHosts() = default;

// A saved nullopt means the variable did not exist, so it is unset rather than left as an empty
// string. Without an Install() there is nothing saved and nothing changes.
FakeSkillHosts::~FakeSkillHosts() {
  for (auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void FakeSkillHosts::Install() {
  FakeServer* servers[] = {&github,  &archive,          &site,
                           &clawhub, &clawhub_fallback, &storage};
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    const std::string name = std::string("KESTOV_ENDPOINT_") + kRoles[i];
    // Only the first Install() saves a value; a second one would otherwise record the double's own
    // URL as the value to restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), servers[i]->URL().c_str(), 1);
  }
}

void FakeSkillHosts::AddTarball(const std::string& owner,
                                const std::string& repo, const std::string& ref,
                                std::string tar_gz) {
  archive.Answer("GET", "/" + owner + "/" + repo + "/tar.gz/" + ref,
                 Archive(std::move(tar_gz)));
}

void FakeSkillHosts::AddClawHub(const std::string& slug, std::string zip,
                                bool fallback) {
  // The handler runs after this call has returned, so it holds its own copies, and it copies the
  // zip again for each answer to stay usable.
  auto serve = [slug, zip](const Request& r) {
    if (r.Query("slug") != slug) return Reply::NotFound("no such skill");
    return Archive(zip);
  };
  clawhub.On("GET", "/api/v1/download", serve);
  if (fallback) clawhub_fallback.On("GET", "/api/v1/download", serve);
}

void FakeSkillHosts::AddObject(const std::string& path, std::string zip) {
  storage.Answer("GET", path, Archive(std::move(zip)));
}

std::string FakeSkillHosts::ObjectURL(const std::string& path) const {
  return storage.URL() + path;
}
std::string FakeSkillHosts::GitHubURL(const std::string& path) const {
  return github.URL() + path;
}
std::string FakeSkillHosts::SiteURL(const std::string& path) const {
  return site.URL() + path;
}
std::string FakeSkillHosts::ClawHubURL(const std::string& path) const {
  return clawhub.URL() + path;
}

std::string MakeZip(const std::vector<Entry>& entries) {
  return Write(entries, true);
}

std::string MakeTarGz(const std::vector<Entry>& entries) {
  return Write(entries, false);
}

// Writes a local header and the data of each entry, then the central directory, then the end
// record. Both kinds of header come from one lambda, so a false size or checksum is stated the
// same way in both.
std::string MakeRawZip(const std::vector<RawZipEntry>& entries) {
  std::string zip, central;
  for (const auto& e : entries) {
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
              static_cast<uInt>(e.data.size()))));
    const auto size = static_cast<uint32_t>(e.data.size());
    auto header = [&](bool in_central, uint32_t local_at) {
      std::string h;
      Put32(h, in_central ? 0x02014b50 : 0x04034b50);
      if (in_central) Put16(h, 20);   // made by
      Put16(h, 20);                   // needed
      Put16(h, e.utf8 ? 0x0800 : 0);  // flags
      Put16(h, 0);                    // stored
      Put16(h, 0);                    // time
      Put16(h, 0);                    // date
      Put32(h, crc);
      Put32(h, size);                       // packed
      Put32(h, e.declared.value_or(size));  // unpacked, as declared
      Put16(h, static_cast<uint16_t>(e.name.size()));
      Put16(h, 0);  // extra
      if (in_central) {
        Put16(h, 0);  // comment
        Put16(h, 0);  // disk
        Put16(h, 0);  // internal attributes
        Put32(h, 0100644u << 16);
        Put32(h, local_at);
      }
      return h + e.name;
    };
    // Taken before the append, so the central record points at the start of this local header. A
    // first entry named "a" with 3 bytes of data takes 30 + 1 + 3 bytes, which puts the second
    // entry at 34.
    const auto local_at = static_cast<uint32_t>(zip.size());
    zip += header(false, 0) + e.data;
    central += header(true, local_at);
  }
  const auto central_at = static_cast<uint32_t>(zip.size());
  zip += central;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-file zip.
  Put16(zip, static_cast<uint16_t>(entries.size()));
  Put16(zip, static_cast<uint16_t>(entries.size()));
  Put32(zip, static_cast<uint32_t>(central.size()));
  Put32(zip, central_at);
  Put16(zip, 0);
  return zip;
}

std::string SkillMd(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " +
         name + "\n";
}

}  // namespace testing_support::skillsource
