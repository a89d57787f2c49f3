#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "corbith/internal/p9server/fixture_test.h"

namespace corbith::internal::p9server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

using NinePTreeTest = NinePServerTest;

std::vector<std::string> Names(const std::vector<Client::Dirent>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.name);
  return out;
}

TEST_F(NinePTreeTest, RootListsActiveSharesAndRefusesChanges) {
  auto& c = *client_;
  ASSERT_TRUE(c.Walk(0, 1, {}));
  EXPECT_EQ(ErrnoOf(c.Lopen(1, O_WRONLY)), EISDIR);
  ASSERT_TRUE(c.Lopen(1, O_RDONLY));
  // r is registered last, yet byte order puts it after d.
  fs::remove(P("d"));  // a vanished folder is left out but keeps its slot
  auto list = c.Readdir(1, 0, 4096);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(Field(&Client::Dirent::name, "c"),
                                 Field(&Client::Dirent::name, "r")));
  EXPECT_EQ((*list)[0].offset, 1u);
  EXPECT_EQ((*list)[1].offset, 3u);
  EXPECT_EQ((*list)[0].type, 0x80);
  EXPECT_THAT(c.Readdir(1, 3, 4096), ::testing::Optional(::testing::IsEmpty()));
  EXPECT_EQ(ErrnoOf(c.Read(1, 0, 10)), EISDIR);

  auto attr = c.Getattr(0, 0x7ff);
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->mode, 040555u);
  EXPECT_EQ(attr->valid, 0x7ffu);
  EXPECT_EQ(attr->qid.path, 1u);
  EXPECT_EQ(ErrnoOf(c.Mkdir(0, "Library", 0755)), EPERM);
  EXPECT_EQ(ErrnoOf(c.Lcreate(0, "x", O_RDWR, 0644)), EPERM);
  EXPECT_EQ(ErrnoOf(c.Unlinkat(0, "c", 0)), EPERM);
  EXPECT_EQ(ErrnoOf(c.Setattr(0, 0x8, 0, 0)), EPERM);
  EXPECT_EQ(ErrnoOf(c.Readlink(0)), EINVAL);
  auto fs_stat = c.Statfs(0);
  ASSERT_TRUE(fs_stat);
  EXPECT_EQ(fs_stat->type, 0x01021997u);
  EXPECT_EQ(fs_stat->namelen, 255u);
  EXPECT_EQ(fs_stat->blocks, 0u);
}

TEST_F(NinePTreeTest, WalkFindsOnlyActiveShares) {
  auto& c = *client_;
  EXPECT_EQ(ErrnoOf(c.Walk(0, 1, {"zz"})), ENOENT);
  ASSERT_NE(registry_->BeginRemove("d"), nullptr);
  EXPECT_EQ(ErrnoOf(c.Walk(0, 1, {"d"})), ENOENT);
  auto qids = c.Walk(0, 1, {"c"});
  ASSERT_TRUE(qids);
  EXPECT_EQ((*qids)[0].type, 0x80);
  // Attach names are walked too, one component at a time.
  fs::create_directory(P("c/sub"));
  auto at = c.Attach(7, "/c/sub");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->type, 0x80);
  EXPECT_EQ(ErrnoOf(c.Attach(8, "/c/nope")), ENOENT);
  // An opened root keeps its snapshot: a share added later is not found
  // through it until it is opened again.
  ASSERT_TRUE(c.Walk(0, 2, {}));
  ASSERT_TRUE(c.Lopen(2, O_RDONLY));
  fs::create_directory(P("late"));
  ASSERT_TRUE(registry_->Add("late", P("late"), false));
  EXPECT_EQ(ErrnoOf(c.Walk(2, 3, {"late"})), ENOENT);
  EXPECT_TRUE(c.Walk(0, 3, {"late"}));
}

TEST_F(NinePTreeTest, FilesAreCreatedReadWrittenAndRemoved) {
  auto& c = *client_;
  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  ASSERT_TRUE(c.Walk(1, 2, {}));
  ASSERT_TRUE(c.Lcreate(2, "a.txt", O_RDWR, 0644));
  EXPECT_EQ(c.Write(2, 0, "hello world").value_or(0), 11u);
  EXPECT_EQ(c.Read(2, 6, 100).value_or(""), "world");
  ASSERT_TRUE(c.Fsync(2));
  ASSERT_TRUE(c.Clunk(2));
  EXPECT_EQ(base::ReadFile(P("c/a.txt")).value_or(""), "hello world");
  EXPECT_EQ(ErrnoOf(c.Walk(1, 2, {"x"})), ENOENT);
  ASSERT_TRUE(c.Walk(1, 2, {}));
  EXPECT_EQ(ErrnoOf(c.Lcreate(2, "a.txt", O_RDWR, 0644)), EEXIST);
  // A mode without the owner's write bit makes a read-only file.
  ASSERT_TRUE(c.Lcreate(2, "ro.txt", O_WRONLY, 0444));
  EXPECT_EQ(fs::status(P("c/ro.txt")).permissions() & fs::perms::owner_write,
            fs::perms::none);

  // Folders, renames and links.
  ASSERT_TRUE(c.Mkdir(1, "sub", 0755));
  ASSERT_TRUE(c.Walk(1, 3, {"sub"}));
  ASSERT_TRUE(c.Renameat(1, "a.txt", 3, "b.txt"));
  EXPECT_TRUE(fs::exists(P("c/sub/b.txt")));
  ASSERT_TRUE(c.Walk(3, 4, {"b.txt"}));
  ASSERT_TRUE(c.Link(1, 4, "hard.txt"));
  EXPECT_EQ(fs::hard_link_count(P("c/hard.txt")), 2u);
  ASSERT_TRUE(c.Lopen(3, O_RDONLY));
  auto list = c.Readdir(3, 0, 4096);
  ASSERT_TRUE(list);
  EXPECT_THAT(Names(*list), ElementsAre("b.txt"));
  EXPECT_EQ((*list)[0].offset, 1u);

  // chmod, chown and times are accepted without effect; a size truncates.
  auto before = fs::status(P("c/sub/b.txt")).permissions();
  ASSERT_TRUE(c.Setattr(4, 0x1 | 0x2 | 0x20, 0777, 0));
  EXPECT_EQ(fs::status(P("c/sub/b.txt")).permissions(), before);
  ASSERT_TRUE(c.Setattr(4, 0x8, 0, 0));
  EXPECT_EQ(fs::file_size(P("c/sub/b.txt")), 0u);

  // Removal: files, empty folders; a missing name is refused as outside.
  EXPECT_EQ(ErrnoOf(c.Unlinkat(1, "nope", 0)), EACCES);
  EXPECT_EQ(ErrnoOf(c.Unlinkat(1, "sub", 0x200)), EEXIST);  // not empty
  ASSERT_TRUE(c.Unlinkat(3, "b.txt", 0));
  ASSERT_TRUE(c.Unlinkat(1, "sub", 0x200));
  EXPECT_FALSE(fs::exists(P("c/sub")));
}

TEST_F(NinePTreeTest, AttributesComeFromTheHost) {
  auto& c = *client_;
  struct Case {
    size_t size;
    uint64_t blocks;
  } cases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}};
  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  for (const auto& k : cases) {
    std::string name = "f" + std::to_string(k.size);
    Put("c/" + name, std::string(k.size, 'x'));
    ASSERT_TRUE(c.Walk(1, 2, {name}));
    auto a = c.Getattr(2);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, k.size);
    EXPECT_EQ(a->blocks, k.blocks) << k.size;
    EXPECT_EQ(a->valid, 0x6FFu);
    EXPECT_EQ(a->nlink, 1u);
    EXPECT_TRUE(S_ISREG(a->mode));
    ASSERT_TRUE(c.Clunk(2));
  }
  auto dir = c.Getattr(1);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->mode));
  EXPECT_EQ(dir->nlink, 2u);
  EXPECT_EQ(dir->qid.path >> 48, (fnv16Tag("c") ^ 1u) & 0xffffu);
  // Both shares' top folders get different QID paths.
  ASSERT_TRUE(c.Walk(0, 3, {"d"}));
  EXPECT_NE(c.Getattr(3)->qid.path, dir->qid.path);
}

TEST_F(NinePTreeTest, ReadOnlySharesAndCrossShareChangesAreRefused) {
  auto& c = *client_;
  Put("r/f", "data");
  Put("c/f", "data");
  ASSERT_TRUE(c.Walk(0, 1, {"r"}));
  ASSERT_TRUE(c.Walk(0, 2, {"c"}));
  ASSERT_TRUE(c.Walk(1, 3, {"f"}));
  EXPECT_EQ(ErrnoOf(c.Lcreate(1, "new", O_RDWR, 0644)), EROFS);
  EXPECT_EQ(ErrnoOf(c.Mkdir(1, "new", 0755)), EROFS);
  EXPECT_EQ(ErrnoOf(c.Unlinkat(1, "f", 0)), EROFS);
  EXPECT_EQ(ErrnoOf(c.Setattr(3, 0x8, 0, 0)), EROFS);
  EXPECT_EQ(ErrnoOf(c.Lopen(3, O_RDWR)), EROFS);
  ASSERT_TRUE(c.Lopen(3, O_RDONLY));
  EXPECT_EQ(c.Read(3, 0, 10).value_or(""), "data");
  EXPECT_EQ(ErrnoOf(c.Write(3, 0, "x")), EROFS);
  EXPECT_FALSE(fs::exists(P("r/new")));

  ASSERT_TRUE(c.Walk(0, 4, {"d"}));
  ASSERT_TRUE(c.Walk(2, 5, {"f"}));
  EXPECT_EQ(ErrnoOf(c.Renameat(2, "f", 4, "g")), EXDEV);
  EXPECT_EQ(ErrnoOf(c.Link(4, 5, "g")), EXDEV);
  EXPECT_EQ(ErrnoOf(c.Renameat(2, "f", 0, "g")), EINVAL);  // to the root
  // Extended attributes: empty reads, refused writes.
  EXPECT_EQ(c.Xattrwalk(5, 6, "user.x").value_or(99), 0u);
  EXPECT_EQ(c.Read(6, 0, 10).value_or("?"), "");
  ASSERT_TRUE(c.Clunk(6));
  EXPECT_EQ(ErrnoOf(c.Call(32,
                           [] {
                             std::string b;
                             Client::PutU32(b, 5);
                             Client::PutStr(b, "user.x");
                             Client::PutU64(b, 1);
                             Client::PutU32(b, 0);
                             return b;
                           }())),
            EOPNOTSUPP);
}

TEST_F(NinePTreeTest, LinksNeverLeadOutOfTheShare) {
  auto& c = *client_;
  Put("outside/secret", "s");
  fs::create_directory(P("c/in"));
  Put("c/in/f", "inside");
  fs::create_directory_symlink(P("outside"), P("c/out"));  // leads out
  fs::create_directory_symlink(P("c/in"), P("c/abs"));     // absolute, inside
  fs::create_directory_symlink("in", P("c/rel"));          // relative, inside
  fs::create_symlink("../../d/x", P("c/in/tod"));          // into share d
  fs::create_symlink("/nonexistent-share/x", P("c/gone"));

  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  // The link itself is a link to the guest, and readlink maps its target
  // into the guest's tree or refuses it.
  auto q = c.Walk(1, 2, {"out"});
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0].type, 0x02);
  EXPECT_EQ(ErrnoOf(c.Readlink(2)), ENOENT);
  ASSERT_TRUE(c.Walk(1, 3, {"abs"}));
  EXPECT_EQ(c.Readlink(3).value_or(""), "/mnt/.p9/c/in");
  ASSERT_TRUE(c.Walk(1, 4, {"in", "tod"}));
  EXPECT_EQ(c.Readlink(4).value_or(""), "/mnt/.p9/d/x");
  ASSERT_TRUE(c.Walk(1, 5, {"gone"}));
  EXPECT_EQ(ErrnoOf(c.Readlink(5)), ENOENT);

  // Walking through a link: out of the share, or absolute, is refused;
  // a relative link that stays inside is followed.
  EXPECT_EQ(ErrnoOf(c.Walk(2, 6, {"secret"})), EACCES);
  EXPECT_EQ(ErrnoOf(c.Walk(3, 6, {"f"})), EACCES);
  ASSERT_TRUE(c.Walk(1, 6, {"rel"}));
  ASSERT_TRUE(c.Walk(6, 7, {"f"}));
  ASSERT_TRUE(c.Lopen(7, O_RDONLY));
  EXPECT_EQ(c.Read(7, 0, 100).value_or(""), "inside");
  // Names that climb or hold separators never reach the tree.
  for (const char* bad : {"..", ".", "a/b", ""}) {
    EXPECT_EQ(ErrnoOf(c.Walk(1, 8, {bad})), EINVAL) << bad;
  }
  EXPECT_EQ(ErrnoOf(c.Walk(1, 8, {"a:b"})), EINVAL);
  // Creating, opening or removing through the escaping link fails and
  // leaves the outside alone.
  EXPECT_NE(ErrnoOf(c.Lcreate(2, "planted", O_RDWR, 0644)), 0u);
  EXPECT_NE(ErrnoOf(c.Mkdir(2, "planted", 0755)), 0u);
  EXPECT_NE(ErrnoOf(c.Unlinkat(2, "secret", 0)), 0u);
  EXPECT_NE(ErrnoOf(c.Lopen(2, O_RDONLY)), 0u);
  EXPECT_FALSE(fs::exists(P("outside/planted")));
  EXPECT_TRUE(fs::exists(P("outside/secret")));
  // Removing the link removes the link, not its target.
  ASSERT_TRUE(c.Unlinkat(1, "out", 0));
  EXPECT_TRUE(fs::exists(P("outside/secret")));
  // Symbolic links and device nodes cannot be made.
  EXPECT_EQ(ErrnoOf(c.Call(16,
                           [] {
                             std::string b;
                             Client::PutU32(b, 1);
                             Client::PutStr(b, "l");
                             Client::PutStr(b, "/etc");
                             Client::PutU32(b, 0);
                             return b;
                           }())),
            ENOSYS);
}

TEST_F(NinePTreeTest, FolderListingIsTakenOnceAndPagedByOffset) {
  auto& c = *client_;
  for (int i = 0; i < 50; ++i) Put("c/file" + std::to_string(i), "x");
  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  ASSERT_TRUE(c.Lopen(1, O_RDONLY));
  std::vector<std::string> seen;
  uint64_t offset = 0;
  for (;;) {
    auto page = c.Readdir(1, offset, 200);  // a few entries per reply
    ASSERT_TRUE(page);
    if (page->empty()) break;
    ASSERT_LE(page->size(), 10u);
    for (const auto& d : *page) seen.push_back(d.name);
    offset = page->back().offset;
    Put("c/late" + std::to_string(offset), "x");  // not seen by this fid
  }
  EXPECT_EQ(seen.size(), 50u);
  std::sort(seen.begin(), seen.end());
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  // An unopened folder has no listing.
  ASSERT_TRUE(c.Walk(0, 2, {"c"}));
  EXPECT_EQ(ErrnoOf(c.Readdir(2, 0, 4096)), EINVAL);
  EXPECT_EQ(ErrnoOf(c.Read(2, 0, 10)), EINVAL);
}

}  // namespace
}  // namespace corbith::internal::p9server
