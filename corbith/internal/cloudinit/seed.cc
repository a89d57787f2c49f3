/*
 * Builds the small ISO volume that cloud-init reads on a guest's first boot. A SeedConfig is
 * rendered to meta-data and user-data text, host tool and migration script folders are read into
 * memory beside it, and the whole list of items is then written as one volume that appears under
 * its name only when complete. The boot commands inside the user-data mount that same volume and
 * copy from fixed folders, so the item paths chosen here and the paths in the template must change
 * together. Names are adjusted only while the volume is written. Root passwords are settled
 * separately, before the config is rendered.
 */
#include "corbith/internal/cloudinit/seed.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/records.h"

namespace corbith::internal::cloudinit {

namespace fs = std::filesystem;

namespace {

const logger::Logger log{"cloudinit"};

// The template, cut at its six places: password, password, ssh_pwauth, the
// SSH files of write_files, the line that turns SSH off, the SSH start
// lines of runcmd.
constexpr const char* kUserData[] = {
    R"T(#cloud-config
disable_root: false
password: )T",
    R"T(
chpasswd:
  expire: false
  users:
    - name: root
      password: )T",
    R"T(
      type: text
ssh_pwauth: )T",
    R"T(
package_update: false
package_upgrade: false

bootcmd:
  - sed -i 's/^\(GRUB_CMDLINE_LINUX_DEFAULT="[^"]*\)"/\1 console=tty0 console=ttyS0,115200n8"/' /etc/default/grub
  - update-grub || true
  - |
    mkdir -p /mnt/_cidata_tmp
    if mount -o ro -L cidata /mnt/_cidata_tmp 2>/dev/null; then
      if [ -d /mnt/_cidata_tmp/vm-tools ]; then
        for f in /mnt/_cidata_tmp/vm-tools/*; do
          [ -f "$f" ] || continue
          name=$(basename "$f")
          cp "$f" "/usr/local/bin/$name" && chmod 777 "/usr/local/bin/$name"
          echo "[bootcmd] installed $name from cidata"
        done
      fi
      umount /mnt/_cidata_tmp
    fi
    rmdir /mnt/_cidata_tmp 2>/dev/null || true

write_files:
  - path: /etc/modules-load.d/hyperv.conf
    content: |
      9p
      9pnet
      9pnet_virtio
      vsock
      hv_sock
      hv_vmbus
      hv_storvsc
      hv_netvsc
  - path: /etc/cloud/cloud.cfg.d/99-disable-network-config.cfg
    content: |
      network: {config: disabled}
  - path: /etc/systemd/resolved.conf.d/10-vm-dns.conf
    content: |
      [Resolve]
      DNS=1.1.1.1 8.8.8.8
      FallbackDNS=1.1.1.1 8.8.8.8
      Domains=~.
)T",
    R"T(  - path: /etc/systemd/system/tamsen.service
    content: |
      [Unit]
      Description=Tamsen guest daemon
      After=network.target systemd-modules-load.service

      [Service]
      Type=simple
      ExecStart=/usr/local/bin/tamsen
      Restart=always
      RestartSec=1
      LimitNOFILE=65536
      Environment=GODEBUG=asyncpreemptoff=1

      [Install]
      WantedBy=multi-user.target

runcmd:
  - systemctl daemon-reload
  - modprobe 9p || true
  - modprobe 9pnet || true
  - modprobe 9pnet_virtio || true
  - modprobe vsock || true
  - modprobe hv_sock || true
  - modprobe hv_vmbus || true
  - |
    mkdir -p /var/lib/kestov/deps-migration
    seed=""
    for d in /dev/sd? /dev/sr?; do
      [ -b "$d" ] || continue
      if blkid "$d" 2>/dev/null | grep -q cidata; then seed="$d"; break; fi
    done
    if [ -n "$seed" ]; then
      mkdir -p /mnt/seed
      if mount -o ro "$seed" /mnt/seed; then
        cp /mnt/seed/cidata/deps-migration/*.sh /var/lib/kestov/deps-migration/ 2>/dev/null || true
        chmod 755 /var/lib/kestov/deps-migration/*.sh 2>/dev/null || true
        [ -f /mnt/seed/cidata/deps-migration/current ] && cp /mnt/seed/cidata/deps-migration/current /var/lib/kestov/deps-migration/ || true
        umount /mnt/seed
      else
        echo "[vm-init] WARNING: failed to mount seed ISO for deps copy"
        rm -rf /var/lib/kestov/deps-migration
      fi
    fi
  - systemctl restart systemd-resolved || true
)T",
    R"T(  - systemctl enable --now serial-getty@ttyS0.service
  - ln -sf /etc/systemd/system/tamsen.service /etc/systemd/system/multi-user.target.wants/tamsen.service
  - systemctl start tamsen.service || true
)T",
    R"T(  - echo "Cloud-init setup complete" > /var/log/vm-sandbox-init.log
)T",
};

// Entries for the write_files list, so the two-space indent must match the entries around them and
// the text must end in a newline. The unit's ExecStart names the script written just above it, and
// the start lines of runcmd name this unit; renaming one means renaming all three.
constexpr char kSSHFiles[] =
    R"T(  - path: /etc/ssh/sshd_config.d/99-vm-sandbox.conf
    content: |
      PermitRootLogin yes
      PasswordAuthentication yes
      ListenAddress 0.0.0.0
  - path: /usr/local/bin/hvsock-ssh-proxy.pl
    permissions: '0755'
    content: |
      #!/usr/bin/perl
      # vsock port 22 (any CID) -> sshd on 127.0.0.1:22, one child per client.
      use strict;
      use warnings;
      use Socket;
      use IO::Select;
      use POSIX ();
      $SIG{CHLD} = 'IGNORE';
      my $AF_VSOCK = 40;
      my $VMADDR_CID_ANY = 0xFFFFFFFF;
      sub logmsg { print STDERR "[hvsock-ssh-proxy] @_\n"; }
      socket(my $srv, $AF_VSOCK, SOCK_STREAM, 0) or die "socket: $!";
      setsockopt($srv, SOL_SOCKET, SO_REUSEADDR, 1);
      my $addr = pack("S S L L C4", $AF_VSOCK, 0, 22, $VMADDR_CID_ANY, 0, 0, 0, 0);
      bind($srv, $addr) or die "bind: $!";
      listen($srv, 128) or die "listen: $!";
      logmsg("listening on vsock port 22");
      while (1) {
        my $peer = accept(my $cli, $srv) or next;
        my $pid = fork();
        next unless defined $pid;
        if ($pid) { close($cli); next; }
        close($srv);
        if (system("systemctl is-active --quiet ssh || systemctl is-active --quiet sshd") != 0) {
          system("systemctl start ssh || systemctl start sshd");
          sleep 1;
        }
        socket(my $ssh, PF_INET, SOCK_STREAM, 0) or POSIX::_exit(1);
        connect($ssh, sockaddr_in(22, inet_aton("127.0.0.1"))) or do {
          logmsg("connect sshd: $!"); POSIX::_exit(1);
        };
        my $sel = IO::Select->new($cli, $ssh);
        OUTER: while (1) {
          my @ready = $sel->can_read(30);
          for my $fh (@ready) {
            my $buf;
            my $n = sysread($fh, $buf, 65536);
            last OUTER unless $n;
            my $to = ($fh == $cli) ? $ssh : $cli;
            my $off = 0;
            while ($off < $n) {
              my $w = syswrite($to, $buf, $n - $off, $off);
              last OUTER unless $w;
              $off += $w;
            }
          }
        }
        POSIX::_exit(0);
      }
  - path: /etc/systemd/system/hvsock-ssh-proxy.service
    content: |
      [Unit]
      Description=HvSocket SSH Proxy (vsock:22 -> sshd)
      After=ssh.service
      Wants=ssh.service

      [Service]
      ExecStartPre=/bin/sh -c 'systemctl start ssh || systemctl start sshd'
      ExecStart=/usr/bin/perl /usr/local/bin/hvsock-ssh-proxy.pl
      Restart=on-failure

      [Install]
      WantedBy=multi-user.target
)T";

// One runcmd entry. The second unit name is tried only if the first fails, and the closing true
// keeps the entry from failing on a guest with neither.
constexpr char kDisableSSH[] =
    "  - systemctl disable ssh --now || systemctl disable sshd --now || true\n";

// The restart makes sshd read the drop-in configuration that write_files has just placed. The
// symlink enables the proxy unit for later boots, and the last line starts it for this one.
constexpr char kSSHStart[] =
    R"T(  - systemctl restart ssh || systemctl restart sshd || true
  - ln -sf /etc/systemd/system/hvsock-ssh-proxy.service /etc/systemd/system/multi-user.target.wants/hvsock-ssh-proxy.service
  - systemctl start hvsock-ssh-proxy.service || true
)T";

// Tells whether a character may stay in a volume name. Capitals are refused, so a caller must
// lower them first; a space, '#', '@' or any byte of a multi-byte character is refused too.
bool aChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '"')
    return true;
  return std::string_view("!%&'()*+,-./:;<=>?").find(c) !=
         std::string_view::npos;
}

// The empty string is not a number here, so a script named just ".sh" is never taken for a
// version.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Runs on every return path of writeISO. Its result is dropped, so the success path closes the
// archive explicitly to learn of write errors.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no message set and return null, which must not reach a string constructor.
base::Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return base::Error(s ? s : "archive error");
}

// One file of the volume.
struct Item {
  // Separated by '/', with no leading slash; parent folders are derived from it and need no items
  // of their own.
  std::string path;  // in the volume, before the identifier rules
  std::string data;
};

// Works in a fixed order: set format and options, open the output, add folders, add files, close,
// relabel, commit. An error at any step returns before Commit.
base::Status writeISO(const std::string& path, const std::vector<Item>& items) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return base::Fail("archive_write_new failed");
  // The names (already in the volume's identifier form) travel in Rock
  // Ridge entries, which keep lower case and every a-character; the
  // writer's own level-2 names stay the fallback for readers without them.
  const char* opts =
      "iso9660:volume-id=cidata,iso9660:iso-level=2,iso9660:!joliet,"
      "iso9660:!pad";
  // Options are understood only once the format is set, and both must be in place before the
  // archive is opened.
  if (archive_write_set_format_iso9660(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), opts) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get()));
  }
  // The volume appears under its name only when complete.
  TRY(base::AtomicFile out, base::AtomicFile::Create(path, 0600));
  if (archive_write_open_fd(a.get(), out.fd()) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get()));
  }
  // Collects every parent folder once, outermost first: "cidata/deps-migration/001.sh" yields
  // "cidata", then "cidata/deps-migration". A second script in that folder adds nothing.
  std::vector<std::string> folders;
  for (const Item& it : items) {
    for (size_t s = it.path.find('/'); s != std::string::npos;
         s = it.path.find('/', s + 1)) {
      std::string f = it.path.substr(0, s);
      if (std::find(folders.begin(), folders.end(), f) == folders.end())
        folders.push_back(f);
    }
  }
  // Applies isoName to each path component separately, so slashes survive as separators. Only the
  // last component of a file follows the file rule: "vm-tools/My Tool.SH" becomes
  // "vm-tools/my_tool.sh".
  auto mapped = [](const std::string& p, bool folder) {
    std::string out;
    size_t start = 0;
    for (;;) {
      size_t s = p.find('/', start);
      bool last = s == std::string::npos;
      if (!out.empty()) out += '/';
      out += isoName(p.substr(start, last ? std::string::npos : s - start),
                     folder || !last);
      if (last) return out;
      start = s + 1;
    }
  };
  // One time for all entries, so a volume's files do not differ by how long writing took.
  time_t now = std::time(nullptr);
  // Writes one entry; data is null for a folder. The name arrives unmapped and is mapped here, so
  // errors reported by the callers can still show the original path.
  auto add = [&](const std::string& name, bool folder,
                 const std::string* data) -> base::Status {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(
        archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), mapped(name, folder).c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
    archive_entry_set_mtime(e.get(), now, 0);
    // The size has to be known before the header is written, because libarchive accepts no more
    // data than the header declares.
    archive_entry_set_size(e.get(), data ? int64_t(data->size()) : 0);
    // Anything but ARCHIVE_OK counts as failure, so a mere libarchive warning about an entry also
    // stops the volume.
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      return base::Fail(archiveError(a.get()));
    }
    // An empty file is complete with its header alone.
    if (data && !data->empty() &&
        archive_write_data(a.get(), data->data(), data->size()) < 0) {
      return base::Fail(archiveError(a.get()));
    }
    return base::Ok();
  };
  // Folders go first, parents before children, so each file's folder already has its own entry
  // with mode 0755.
  for (const auto& f : folders) TRY_STATUS(add(f, true, nullptr));
  for (const Item& it : items) {
    if (auto st = add(it.path, false, &it.data); !st) {
      return base::Fail(base::Wrap(st.error(), "add " + it.path));
    }
  }
  // The ISO writer lays out and emits the image at close. It must therefore come before the
  // descriptor is read back, and a full disk may show up only here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get()));
  }
  // The writer puts the volume identifier in capitals; the volume is
  // labelled in lower case, so the primary descriptor (sector 16) gets it.
  base::Fd rw(::open(out.temp_path().c_str(), O_RDWR | O_CLOEXEC));
  // Holds the start of the descriptor: a type byte, 1 for primary, then the five letters "CD001".
  // Both are checked so that the label is never written over something else.
  char pvd[6];
  if (!rw.valid() ||
      ::pread(rw.get(), pvd, sizeof pvd, 16 * 2048) != ssize_t(sizeof pvd) ||
      pvd[0] != 1 || std::string_view(pvd + 1, 5) != "CD001") {
    return base::Fail("no primary volume descriptor in the written volume");
  }
  // The template's boot commands look for "cidata" in lower case, both with mount -L and with grep
  // on blkid output, so a label in capitals would not be found.
  std::string label = "cidata";
  // The identifier field is 32 bytes, filled with spaces and without a terminator. It starts at
  // byte 40 of the descriptor, which is 16 * 2048 + 40 = 32808 in the file.
  label.resize(32, ' ');
  if (::pwrite(rw.get(), label.data(), label.size(), 16 * 2048 + 40) !=
      ssize_t(label.size())) {
    return base::Fail(base::PathError("write", out.temp_path(), errno));
  }
  // Comes last, so the label is already right when the volume takes its final name.
  return out.Commit();
}

// Regular files of `dir` in name order, or nullopt when it is not a folder.
base::Result<std::optional<std::vector<fs::path>>> listFiles(
    const std::string& dir) {
  // A missing folder, or one that cannot be examined, gives nullopt rather than an error; callers
  // warn and go on.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<fs::path> files;
  // Does not descend into subfolders. The error code is tested before the iterator on each round,
  // since a failed step ends the walk and must not pass for a normal end.
  for (auto it = fs::directory_iterator(dir, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Symbolic links are followed, so a link to a file is listed and a link to a folder is not.
    if (!it->is_directory()) files.push_back(it->path());
  }
  if (ec) return base::Fail(ec.message());
  // Directory order is arbitrary; sorting makes the order of items the same for the same folder
  // contents.
  std::sort(files.begin(), files.end());
  return std::optional(std::move(files));
}

}  // namespace

// The time stamp gives each call in a new second a new instance id, and cloud-init runs its
// per-instance steps again when the id changes. The password comes from types::GuestRootPassword,
// not from InstanceRootPassword.
SeedConfig DefaultSeedConfig(const std::string& vm_id) {
  time_t now = std::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  // Fourteen digits and the terminator take 15 bytes.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  SeedConfig c;
  c.InstanceID = vm_id + "-" + stamp;
  c.Hostname = "ubuntu-vm";
  c.RootPassword = types::GuestRootPassword();
  return c;
}

// Takes the first valid value from the environment, then the instance's file, then a fresh random
// one. Only a fresh one is stored; an override from the environment leaves the file as it was.
base::Result<std::string> InstanceRootPassword(
    const std::string& instance_dir) {
  // Exactly six lower-case letters. A kept file with a trailing newline has seven bytes, so it is
  // rejected and replaced.
  auto valid = [](std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
             return c >= 'a' && c <= 'z';
           });
  };
  if (const char* v = std::getenv("CORBITH_ROOT_PASSWORD"); v && valid(v)) {
    return std::string(v);
  }
  fs::path file = fs::path(instance_dir) / "root-password";
  if (auto kept = base::ReadFile(file); kept && valid(*kept)) return *kept;
  std::string pw(6, 'a');
  for (char& c : pw) {
    uint8_t r;
    do {
      base::RandomBytes(&r, 1);
    } while (r >= 234);  // 9 * 26: no bias among the letters
    // For example, a byte of 27 gives 27 % 26 = 1, the letter 'b', and the largest accepted byte,
    // 233, gives 25, the letter 'z'.
    c = char('a' + r % 26);
  }
  // Stored before it is returned, so a caller never gets a password that the next call would not
  // find again.
  TRY_STATUS(base::WriteFileAtomic(file, pw, 0600));
  return pw;
}

// Both values go into the YAML as they are, without quoting, so they must be plain one-line text.
std::string generateMetaData(const std::string& instance_id,
                             const std::string& hostname) {
  return "instance-id: " + instance_id + "\nlocal-hostname: " + hostname + "\n";
}

// Joins the seven template pieces with what belongs in the six gaps. The password is inserted
// verbatim, twice, and must be readable as a plain YAML value.
std::string generateUserData(const SeedConfig& c) {
  std::string s = kUserData[0];
  s += c.RootPassword;
  s += kUserData[1];
  s += c.RootPassword;
  s += kUserData[2];
  s += c.EnableSSH ? "true" : "false";
  s += kUserData[3];
  // EnableSSH decides three gaps together: on, the files and the start lines go in; off, only the
  // disabling line does. Splitting these choices could start a unit whose file was never written.
  if (c.EnableSSH) s += kSSHFiles;
  s += kUserData[4];
  if (!c.EnableSSH) s += kDisableSSH;
  s += kUserData[5];
  if (c.EnableSSH) s += kSSHStart;
  s += kUserData[6];
  return s;
}

// Maps one path component, not a whole path. Different names can map to the same result, for
// example "a b" and "a#b", which both become "a_b".
std::string isoName(const std::string& name, bool folder) {
  std::string s;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    s += aChar(c) ? c : '_';
  }
  // A folder keeps its dots and up to 31 characters.
  if (folder) return s.substr(0, 31);
  size_t dot = s.rfind('.');
  // Without an extension the limit is 28 characters, the same total that a name with one can
  // reach.
  if (dot == std::string::npos) return s.substr(0, 28);
  std::string ext = s.substr(dot + 1, 8);
  std::string stem = s.substr(0, dot);
  // Only the last dot stays a dot: "My.Tool.SH" becomes "my_tool.sh".
  std::replace(stem.begin(), stem.end(), '.', '_');
  // The stem gives way to the extension: with "sh" it keeps 27 - 2 = 25 characters, and with the
  // dot that makes 28. The extension is at most 8 long, so the subtraction cannot go below 19.
  stem = stem.substr(0, 27 - ext.size());
  return stem + "." + ext;
}

// Reads every file into memory before any output is opened, so an unreadable input fails the call
// without touching the volume's path.
base::Status GenerateSeedISO(const std::string& path, const SeedConfig& c) {
  std::vector<Item> items;
  items.push_back({"meta-data", generateMetaData(c.InstanceID, c.Hostname)});
  items.push_back({"user-data", generateUserData(c)});

  if (!c.VMToolsDir.empty()) {
    auto files = listFiles(c.VMToolsDir);
    // Two levels to test: the outer result holds a read error, which fails the call, and the inner
    // optional is empty when there is no such folder, which only warns.
    if (!files) {
      return base::Fail(
          base::Wrap(files.error(), "failed to read vm-tools dir"));
    }
    if (!*files) {
      log.Warn(
          "vm-tools dir not found or not a directory: {}, seed ISO will not "
          "contain binaries",
          c.VMToolsDir);
    } else {
      int added = 0;
      for (const fs::path& f : **files) {
        std::string name = f.filename().string();
        auto data = base::ReadFile(f);
        if (!data) {
          return base::Fail(
              base::Wrap(data.error(), "failed to open vm-tools file " + name));
        }
        // The boot commands copy everything in this folder to /usr/local/bin, under the mapped
        // name; "MyTool" therefore arrives as "mytool".
        items.push_back({"vm-tools/" + name, std::move(*data)});
        ++added;
      }
      if (added > 0) {
        log.Info("packaged {} vm-tools binaries into seed ISO", added);
      }
    }
  }

  if (!c.DepsMigrationDir.empty()) {
    auto files = listFiles(c.DepsMigrationDir);
    if (!files) {
      return base::Fail(
          base::Wrap(files.error(), "failed to read deps migrations dir"));
    }
    if (!*files) {
      log.Warn("deps migrations dir not found or not a directory: {}",
               c.DepsMigrationDir);
    } else {
      std::string version;
      int added = 0;
      for (const fs::path& f : **files) {
        std::string name = f.filename().string();
        // Other files are skipped silently.
        if (!name.ends_with(".sh")) continue;
        std::string stem = name.substr(0, name.size() - 3);
        if (allDigits(stem) && stem > version) version = stem;
        auto data = base::ReadFile(f);
        if (!data) {
          return base::Fail(base::Wrap(
              data.error(), "failed to open deps migration file " + name));
        }
        // The leading "cidata" is a real folder inside the volume, besides being its label; the
        // runcmd script copies from /mnt/seed/cidata/deps-migration.
        items.push_back({"cidata/deps-migration/" + name, std::move(*data)});
        ++added;
      }
      // Scripts without a purely numeric name are still packaged but set no version. If none has
      // one, the file "current" is left out, and the guest tests for it before copying.
      if (!version.empty()) {
        items.push_back({"cidata/deps-migration/current", version + "\n"});
        log.Info("packaged deps current version into seed ISO: {}", version);
      }
      if (added > 0) {
        log.Info("packaged {} deps migration scripts into seed ISO", added);
      }
    }
  }

  if (auto st = writeISO(path, items); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to write ISO"));
  }
  return base::Ok();
}

}  // namespace corbith::internal::cloudinit
