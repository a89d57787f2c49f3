/*
 * Serves one 9P connection: a framed request comes in, is decoded, run against a File from the fid
 * table, and answered with one framed reply. Handle sends reads to read, which writes file data
 * straight into the reply, and other requests to dispatch; HandleNow tries a read first without
 * waiting and leaves the rest to Handle. Tversion must come first, since it sets msize_ and
 * empties the table, and Tattach then puts in the root from which Twalk makes further fids.
 * Opening a file takes a descriptor from a budget shared between connections, and the fid gives it
 * back when it is destroyed.
 */
#include "corbith/internal/p9server/session.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace corbith::internal::p9server {

// The level hangs on the word "panic" in the text, so the messages Handle builds when a request
// throws must keep that word to be logged as errors.
void p9ulogAdapter::Printf(std::string_view message) const {
  if (message.find("panic") != std::string_view::npos) {
    l.Error("{}", message);
  } else {
    l.Debug("{}", message);
  }
}

// One entry of the fid table. It owns its File and, once opened is set, one unit of the descriptor
// budget. The destructor returns the unit but does not call Close on the file, so whoever drops an
// entry has to close the file first if it wants the result.
struct Session::Fid {
  explicit Fid(Session& s) : session(s) {}
  ~Fid() {
    if (opened) session.giveBack();
  }
  // A copy would give the same descriptor back twice and bring open_held_ below the true count.
  Fid(const Fid&) = delete;
  Fid& operator=(const Fid&) = delete;

  Session& session;
  std::unique_ptr<File> file;
  bool opened = false;  // holds a descriptor of the budget
  // An extended-attribute fid of Txattrwalk: its value, read with Tread.
  bool xattr = false;
  // The whole value is fetched when the fid is made, so later reads are served from this string
  // and never touch the file.
  std::string xattr_data;
};

namespace {

// The bytes before the data in a read or readdir reply: 4 + 1 + 2 + 4 = 11.
constexpr uint32_t kReadHeader = 11;  // size type tag count

std::string lerror(uint16_t tag, int err) {
  return Encoder(Rlerror, tag).U32(static_cast<uint32_t>(err)).Finish();
}

// Turns an error of the file layer into the number the peer sees; ErrnoFor in tree.cc decides
// which one.
std::string lerror(uint16_t tag, const base::Error& err) {
  return lerror(tag, ErrnoFor(err));
}

// The names a request carries: a single component each.
bool badName(std::string_view name) {
  // "a/b" is refused here, so one name can't move more than one level, and "." and ".." can't move
  // sideways or up.
  return name.empty() || name == "." || name == ".." ||
         name.find('/') != std::string_view::npos;
}

// The order of these fields is the wire layout and must not change. They add up to 153 bytes: 8
// for the mask, 13 for the qid, 12 for mode and owners, and 15 fields of 8.
void encodeAttr(Encoder& e, const GetAttrResult& r) {
  const Attr& a = r.attr;
  e.U64(r.valid).WriteQid(r.qid).U32(a.mode).U32(a.uid).U32(a.gid);
  e.U64(a.nlink).U64(a.rdev).U64(a.size).U64(a.blksize).U64(a.blocks);
  e.U64(a.atime_sec).U64(a.atime_nsec).U64(a.mtime_sec).U64(a.mtime_nsec);
  e.U64(a.ctime_sec).U64(a.ctime_nsec).U64(a.btime_sec).U64(a.btime_nsec);
  e.U64(a.gen).U64(a.data_version);
}

}  // namespace

Session::Session(std::unique_ptr<MultiRootAttacher> attacher, p9ulogAdapter log,
                 SessionOptions options)
    : attacher_(std::move(attacher)),
      log_(std::move(log)),
      options_(std::move(options)) {}

Session::~Session() { closeAll(); }

// Closes the files before the entries go, and clearing the table runs each entry's destructor,
// which returns its descriptor to the budget. Used at the end of the session and for every
// well-formed Tversion.
void Session::closeAll() {
  for (auto& [id, fid] : fids_) (void)fid->file->Close();
  fids_.clear();
  refusing_fids_ = false;
}

// The pointer belongs to the table and is good only until the entry is replaced or erased, so it
// must not be used after install has put another fid under the same number.
Session::Fid* Session::fidOf(uint32_t id) {
  auto it = fids_.find(id);
  return it == fids_.end() ? nullptr : it->second.get();
}

// Call this before the host file is opened, so that the limit is met before a descriptor is spent.
// After true, either the fid's opened flag must be set or giveBack called, and not both. The count
// in open_held_ is kept even without a budget.
bool Session::takeOpen() {
  using descriptors::Budget;
  Budget* budget = options_.budget.get();
  if (budget == nullptr || budget->TakeFile(open_held_)) {
    ++open_held_;
    return true;
  }
  // LogRefusal decides whether this refusal gets a line, and hands back how many earlier ones went
  // without, which the line then mentions.
  if (size_t unlogged = 0; budget->LogRefusal(Budget::kNinePFiles, &unlogged)) {
    Budget::Bounds b = budget->bounds();
    log_.l.Warn(
        "{}: open refused: {} descriptors held by this connection, {} by all "
        "(limits {} and {}, from RLIMIT_NOFILE {}){}",
        options_.name, open_held_, budget->held(Budget::kNinePFiles),
        b.files_per_connection, b[Budget::kNinePFiles], b.limit,
        descriptors::UnloggedNote(unlogged));
  }
  return false;
}

void Session::giveBack() {
  --open_held_;
  if (options_.budget) options_.budget->Give(descriptors::Budget::kNinePFiles);
}

// Asked before a fid is added under a new number. The limit is compared with the present size, so
// with max_fids 8192 the fid that finds 8191 entries is let in and the next is refused.
bool Session::roomForFid() {
  if (fids_.size() < options_.max_fids) return true;
  // One line for each run of refusals, not one per request.
  if (!refusing_fids_) {
    refusing_fids_ = true;
    log_.l.Warn("{}: fid refused: {} fids held (limit {}, CORBITH_9P_MAX_FIDS)",
                options_.name, fids_.size(), options_.max_fids);
  }
  return false;
}

void Session::Handle(std::string_view frame, std::string& reply) {
  if (frame.size() < kHeaderSize) {
    // Too short to hold a tag, so the reply goes out under kNoTag.
    reply.assign(lerror(kNoTag, EINVAL));
    return;
  }
  Decoder head(frame.substr(0, kHeaderSize));
  (void)head.U32();
  uint8_t type = head.U8();
  uint16_t tag = head.U16();
  try {
    // Reads skip dispatch so that their data can go directly into the caller's buffer. Before a
    // version is agreed they do go through dispatch, which answers EPROTO, and so read never works
    // with an msize_ of 0.
    if (type == Tread && msize_ != 0) {
      (void)read(tag, frame.substr(kHeaderSize), reply, false);
    } else {
      reply.assign(dispatch(type, tag, frame.substr(kHeaderSize)));
    }
    return;
  } catch (const std::exception& e) {
    log_.Printf(fmt::format("panic in request type {}: {}", type, e.what()));
  } catch (...) {
    log_.Printf(fmt::format("panic in request type {}", type));
  }
  // Replaces whatever the failed request left in reply, so the peer still gets an answer for its
  // tag and the connection can go on.
  reply.assign(lerror(tag, EIO));
}

bool Session::HandleNow(std::string_view frame, std::string& reply) {
  // The type sits at byte 4, behind the four size bytes, and the tag at bytes 5 and 6. The length
  // has to be tested first, or frame[4] could lie outside the frame.
  if (frame.size() < kHeaderSize || msize_ == 0 ||
      static_cast<uint8_t>(frame[4]) != Tread) {
    return false;
  }
  Decoder head(frame.substr(5, 2));
  try {
    return read(head.U16(), frame.substr(kHeaderSize), reply, true);
  } catch (...) {
    return false;  // Handle meets it again and answers it
  }
}

// Shared by Handle and HandleNow. With now set, it returns false wherever an answer would need a
// wait or an error reply, and Handle then does the request again from the start; without it, the
// result is always true and reply is filled.
bool Session::read(uint16_t tag, std::string_view body, std::string& reply,
                   bool now) {
  Decoder d(body);
  uint32_t fid = d.U32();
  uint64_t offset = d.U64();
  uint32_t count = d.U32();
  Fid* f = d.ok() ? fidOf(fid) : nullptr;
  if (f == nullptr) {
    if (now) return false;
    // A body that could not be decoded gives EINVAL, a well-formed one with an unknown fid EBADF.
    reply.assign(lerror(tag, d.ok() ? EBADF : EINVAL));
    return true;
  }
  // Header and data together must fit the agreed msize: with 8192, a request for 8192 bytes is cut
  // to 8181.
  count = std::min(count, msize_ - kReadHeader);
  // The bytes asked for; nothing when they cannot be had at once.
  auto fill = [&](std::span<char> data) -> std::optional<base::Result<size_t>> {
    if (f->xattr) {
      std::string_view value = f->xattr_data;
      if (offset >= value.size()) return size_t(0);
      return value.copy(data.data(), data.size(), static_cast<size_t>(offset));
    }
    if (!now) return f->file->ReadAt(data, offset);
    std::optional<size_t> got = f->file->ReadNow(data, offset);
    if (!got) return std::nullopt;
    return *got;
  };
  // The data goes straight behind the reply's header, into room that is not
  // zeroed first: one copy of the bytes, not three.
  std::optional<base::Result<size_t>> got;
  std::exception_ptr thrown;  // the string's fill must not throw
  // The room is made for the largest reply, and the returned size then cuts the string to what was
  // filled. If 4096 bytes are asked for and 100 come back, the string ends at 111 bytes, with 111
  // in the size field and 100 in the count. Returning 0 leaves it empty for the error cases below.
  reply.resize_and_overwrite(kReadHeader + count, [&](char* out, size_t) {
    try {
      got = fill(std::span<char>(out + kReadHeader, count));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!got || !*got) return size_t(0);
    auto n = static_cast<uint32_t>(**got);
    StoreU32(out, kReadHeader + n);
    out[4] = static_cast<char>(Rread);
    // The tag goes out low byte first, as 9P integers are little-endian: 0x0102 becomes 02 01.
    out[5] = static_cast<char>(tag & 0xff);
    out[6] = static_cast<char>(tag >> 8);
    StoreU32(out + 7, n);
    return size_t(kReadHeader + n);
  });
  // Thrown again only after the string is in order once more, so that Handle or HandleNow can
  // catch it as usual.
  if (thrown) std::rethrow_exception(thrown);
  if (!got) return false;
  if (!*got) reply.assign(lerror(tag, got->error()));
  return true;
}

// Every case follows the same order: read all fields in wire order, test d.ok() once, look up the
// fids, then act. Nothing on the host is touched before the request has been decoded in full. A
// failure is returned as an Rlerror string.
std::string Session::dispatch(uint8_t type, uint16_t tag,
                              std::string_view body) {
  Decoder d(body);
  if (type == Tversion) {
    uint32_t msize = d.U32();
    std::string version = d.Str();
    if (!d.ok()) return lerror(tag, EINVAL);
    // A new version starts the session over, so fids from before it are gone even when the version
    // offered is then turned down.
    closeAll();
    if (version != "9P2000.L" || msize < kMinMsize) {
      // Back to the state before any agreement: until a Tversion succeeds, every other request
      // gets EPROTO.
      msize_ = 0;
      return Encoder(Rversion, tag).U32(msize).Str("unknown").Finish();
    }
    msize_ = std::min(msize, kMaxMsize);
    return Encoder(Rversion, tag).U32(msize_).Str("9P2000.L").Finish();
  }
  if (msize_ == 0) return lerror(tag, EPROTO);

  // A data fid that exists: the usual start of a request.
  auto fileOf = [&](uint32_t id) -> Fid* {
    Fid* f = fidOf(id);
    // Attribute fids count as missing here, so they can be read and clunked, but not walked,
    // opened or written.
    return f != nullptr && !f->xattr ? f : nullptr;
  };
  // Puts a file under a number, closing the one that was there. The assignment destroys the old
  // entry, which returns its descriptor if it was open. The new entry starts unopened, so callers
  // that hand in an open file must set the flag themselves.
  auto install = [&](uint32_t id, std::unique_ptr<File> file) {
    auto fid = std::make_unique<Fid>(*this);
    fid->file = std::move(file);
    if (auto it = fids_.find(id); it != fids_.end()) {
      (void)it->second->file->Close();
    }
    fids_[id] = std::move(fid);
  };

  switch (type) {
    case Tauth:
      return lerror(tag, EOPNOTSUPP);

    case Tflush:
      // Requests are answered in order, so the old one is already done.
      (void)d.U16();
      if (!d.ok()) return lerror(tag, EINVAL);
      return Encoder(Rflush, tag).Finish();

    case Tattach: {
      uint32_t fid = d.U32();
      uint32_t afid = d.U32();
      (void)d.Str();
      std::string aname = d.Str();
      if (!d.ok()) return lerror(tag, EINVAL);
      if (afid != kNoFid) return lerror(tag, EINVAL);
      if (fidOf(fid) != nullptr) return lerror(tag, EBADF);
      if (!roomForFid()) return lerror(tag, EMFILE);
      std::unique_ptr<File> cur = attacher_->Attach();
      Qid qid{kQidDir, 0, 1};
      // The name is walked one component at a time from the root, and empty parts are skipped:
      // "//docs/a/" walks "docs" and then "a", and an empty name attaches the root itself. Each
      // folder passed on the way is closed once the next is reached.
      std::string_view rest = aname;
      if (rest.starts_with('/')) rest.remove_prefix(1);
      for (const std::string& name : base::Split(rest, "/")) {
        if (name.empty()) continue;
        if (badName(name)) {
          (void)cur->Close();
          return lerror(tag, EINVAL);
        }
        auto next = cur->Walk({name});
        (void)cur->Close();
        if (!next) return lerror(tag, next.error());
        qid = next->qids.back();
        cur = std::move(next->file);
      }
      install(fid, std::move(cur));
      return Encoder(Rattach, tag).WriteQid(qid).Finish();
    }

    case Twalk: {
      uint32_t fid = d.U32();
      uint32_t newfid = d.U32();
      uint16_t n = d.U16();
      if (!d.ok() || n > kMaxWalkElements) return lerror(tag, EINVAL);
      std::vector<std::string> names;
      for (uint16_t i = 0; i < n; ++i) names.push_back(d.Str());
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* from = fileOf(fid);
      if (from == nullptr) return lerror(tag, EBADF);
      // The new number must be free unless it is the fid's own, in which case the walk moves that
      // fid and the table does not grow.
      if (newfid != fid && fidOf(newfid) != nullptr) return lerror(tag, EBADF);
      if (newfid != fid && !roomForFid()) return lerror(tag, EMFILE);
      if (n == 0) {
        // An empty walk makes a second fid for the same file. When both numbers are equal there is
        // nothing to add, so the clone is closed and the fid stays as it was, open or not.
        auto clone = from->file->Walk({});
        if (!clone) return lerror(tag, clone.error());
        if (newfid != fid)
          install(newfid, std::move(clone->file));
        else
          (void)clone->file->Close();
        return Encoder(Rwalk, tag).U16(0).Finish();
      }
      std::vector<Qid> qids;
      std::unique_ptr<File> cur;
      for (const std::string& name : names) {
        File* at = cur ? cur.get() : from->file.get();
        base::Result<WalkResult> next =
            badName(name) ? base::Result<WalkResult>(base::Fail(Errno(EINVAL)))
                          : at->Walk({name});
        // A walk that fails at the first name is an error, while a later failure reports how far
        // it came: for a, b, c with b missing, the reply holds one qid. In both cases newfid is
        // not installed, which the peer sees from the qid count being lower than asked.
        if (!next) {
          if (cur) (void)cur->Close();
          if (qids.empty()) return lerror(tag, next.error());
          Encoder e(Rwalk, tag);
          e.U16(static_cast<uint16_t>(qids.size()));
          for (const Qid& q : qids) e.WriteQid(q);
          return e.Finish();
        }
        // Closes only files made during this walk. The starting fid's file stays open, as it may
        // still be in use under its own number.
        if (cur) (void)cur->Close();
        qids.push_back(next->qids.back());
        cur = std::move(next->file);
      }
      install(newfid, std::move(cur));
      Encoder e(Rwalk, tag);
      e.U16(static_cast<uint16_t>(qids.size()));
      for (const Qid& q : qids) e.WriteQid(q);
      return e.Finish();
    }

    case Tlopen: {
      uint32_t fid = d.U32();
      uint32_t flags = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      if (f->opened) return lerror(tag, EINVAL);
      if (!takeOpen()) return lerror(tag, EMFILE);
      auto r = f->file->Open(flags);
      if (!r) {
        // opened is still false here, so the fid's destructor would not return the descriptor
        // taken above.
        giveBack();
        return lerror(tag, r.error());
      }
      f->opened = true;
      return Encoder(Rlopen, tag).WriteQid(r->qid).U32(r->iounit).Finish();
    }

    case Tlcreate: {
      uint32_t fid = d.U32();
      std::string name = d.Str();
      uint32_t flags = d.U32();
      uint32_t mode = d.U32();
      uint32_t gid = d.U32();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      if (f->opened) return lerror(tag, EINVAL);
      if (!takeOpen()) return lerror(tag, EMFILE);
      auto r = f->file->Create(name, flags, mode, 0, gid);
      if (!r) {
        giveBack();
        return lerror(tag, r.error());
      }
      // The fid stood for the folder and from now on stands for the new, already open file.
      // install destroys the entry f points to, which is why the flag is set through the table.
      install(fid, std::move(r->file));
      fids_[fid]->opened = true;
      return Encoder(Rlcreate, tag).WriteQid(r->qid).U32(r->iounit).Finish();
    }

    case Tsymlink: {
      uint32_t fid = d.U32();
      std::string name = d.Str();
      std::string target = d.Str();
      uint32_t gid = d.U32();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->Symlink(name, target, 0, gid);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rsymlink, tag).WriteQid(*r).Finish();
    }

    case Tmknod: {
      uint32_t fid = d.U32();
      std::string name = d.Str();
      uint32_t mode = d.U32();
      uint32_t major = d.U32();
      uint32_t minor = d.U32();
      uint32_t gid = d.U32();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->Mknod(name, mode, major, minor, 0, gid);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rmknod, tag).WriteQid(*r).Finish();
    }

    case Treadlink: {
      uint32_t fid = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->Readlink();
      if (!r) return lerror(tag, r.error());
      return Encoder(Rreadlink, tag).Str(*r).Finish();
    }

    case Tgetattr: {
      uint32_t fid = d.U32();
      uint64_t mask = d.U64();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->GetAttr(mask);
      if (!r) return lerror(tag, r.error());
      Encoder e(Rgetattr, tag);
      encodeAttr(e, *r);
      return e.Finish();
    }

    case Tsetattr: {
      uint32_t fid = d.U32();
      uint32_t valid = d.U32();
      SetAttrValues v;
      v.mode = d.U32();
      v.uid = d.U32();
      v.gid = d.U32();
      v.size = d.U64();
      v.atime_sec = d.U64();
      v.atime_nsec = d.U64();
      v.mtime_sec = d.U64();
      v.mtime_nsec = d.U64();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->SetAttr(valid, v);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rsetattr, tag).Finish();
    }

    case Txattrwalk: {
      uint32_t fid = d.U32();
      uint32_t newfid = d.U32();
      std::string name = d.Str();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      if (newfid != fid && fidOf(newfid) != nullptr) return lerror(tag, EBADF);
      if (newfid != fid && !roomForFid()) return lerror(tag, EMFILE);
      std::string data;
      // An empty name asks for the list, sent as names that each end in a zero byte: "user.a" and
      // "user.b" make 14 bytes. The peer gets only the length here and fetches the bytes with
      // Tread.
      if (name.empty()) {
        auto names = f->file->ListXattrs();
        if (!names) return lerror(tag, names.error());
        for (const std::string& n : *names) data += n + '\0';
      } else {
        auto value = f->file->GetXattr(name);
        if (!value) return lerror(tag, value.error());
        data = std::move(*value);
      }
      // The new fid gets a File of its own because closing a fid always calls Close on one. The
      // clone must be made before install, which destroys f when both numbers are the same.
      auto clone = f->file->Walk({});
      if (!clone) return lerror(tag, clone.error());
      install(newfid, std::move(clone->file));
      fids_[newfid]->xattr = true;
      fids_[newfid]->xattr_data = data;
      return Encoder(Rxattrwalk, tag).U64(data.size()).Finish();
    }

    case Txattrcreate: {
      uint32_t fid = d.U32();
      std::string name = d.Str();
      (void)d.U64();
      uint32_t flags = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->SetXattr(name, "", flags);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rxattrcreate, tag).Finish();
    }

    case Treaddir: {
      uint32_t fid = d.U32();
      uint64_t offset = d.U64();
      uint32_t count = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      count = std::min(count, msize_ - kReadHeader);
      auto r = f->file->Readdir(offset, count);
      if (!r) return lerror(tag, r.error());
      Encoder e(Rreaddir, tag);
      // The byte count comes before the entries but is known only after them, so its place is kept
      // and filled in at the end.
      size_t count_at = e.size();
      e.U32(0);
      uint32_t used = 0;
      for (const Dirent& de : *r) {
        // Qid 13, offset 8, type 1, name length 2, then the name, so a three-letter name needs 27
        // bytes. Only whole entries are sent: a count of 4096 holds 151 of these, and the peer
        // asks again from the offset of the last one.
        size_t need = 13 + 8 + 1 + 2 + de.name.size();
        if (de.name.size() > 0xffff || used + need > count) break;
        e.WriteQid(de.qid).U64(de.offset).U8(de.type).Str(de.name);
        used += static_cast<uint32_t>(need);
      }
      e.PatchU32(count_at, used);
      return e.Finish();
    }

    case Tfsync: {
      uint32_t fid = d.U32();
      (void)d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->FSync();
      if (!r) return lerror(tag, r.error());
      return Encoder(Rfsync, tag).Finish();
    }

    case Tlock:
    case Tgetlock:
      return lerror(tag, ENOSYS);

    case Tlink: {
      uint32_t dfid = d.U32();
      uint32_t fid = d.U32();
      std::string name = d.Str();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* dir = fileOf(dfid);
      Fid* target = fileOf(fid);
      if (dir == nullptr || target == nullptr) return lerror(tag, EBADF);
      auto r = dir->file->Link(target->file.get(), name);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rlink, tag).Finish();
    }

    case Tmkdir: {
      uint32_t dfid = d.U32();
      std::string name = d.Str();
      uint32_t mode = d.U32();
      uint32_t gid = d.U32();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* dir = fileOf(dfid);
      if (dir == nullptr) return lerror(tag, EBADF);
      auto r = dir->file->Mkdir(name, mode, 0, gid);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rmkdir, tag).WriteQid(*r).Finish();
    }

    case Trenameat: {
      uint32_t olddir = d.U32();
      std::string oldname = d.Str();
      uint32_t newdir = d.U32();
      std::string newname = d.Str();
      if (!d.ok() || badName(oldname) || badName(newname)) {
        return lerror(tag, EINVAL);
      }
      Fid* from = fileOf(olddir);
      Fid* to = fileOf(newdir);
      if (from == nullptr || to == nullptr) return lerror(tag, EBADF);
      auto r = from->file->RenameAt(oldname, to->file.get(), newname);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rrenameat, tag).Finish();
    }

    case Tunlinkat: {
      uint32_t dfid = d.U32();
      std::string name = d.Str();
      uint32_t flags = d.U32();
      if (!d.ok() || badName(name)) return lerror(tag, EINVAL);
      Fid* dir = fileOf(dfid);
      if (dir == nullptr) return lerror(tag, EBADF);
      auto r = dir->file->UnlinkAt(name, flags);
      if (!r) return lerror(tag, r.error());
      return Encoder(Runlinkat, tag).Finish();
    }

    case Tstatfs: {
      uint32_t fid = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->StatFS();
      if (!r) return lerror(tag, r.error());
      return Encoder(Rstatfs, tag)
          .U32(r->type)
          .U32(r->bsize)
          .U64(r->blocks)
          .U64(r->bfree)
          .U64(r->bavail)
          .U64(r->files)
          .U64(r->ffree)
          .U64(r->fsid)
          .U32(r->namelen)
          .Finish();
    }

    case Twrite: {
      uint32_t fid = d.U32();
      uint64_t offset = d.U64();
      uint32_t count = d.U32();
      std::string_view data = d.Bytes(count);
      if (!d.ok()) return lerror(tag, EINVAL);
      Fid* f = fileOf(fid);
      if (f == nullptr) return lerror(tag, EBADF);
      auto r = f->file->WriteAt(std::span<const char>(data.data(), data.size()),
                                offset);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rwrite, tag).U32(static_cast<uint32_t>(*r)).Finish();
    }

    case Tclunk:
    case Tremove: {
      uint32_t fid = d.U32();
      if (!d.ok()) return lerror(tag, EINVAL);
      auto it = fids_.find(fid);
      if (it == fids_.end()) return lerror(tag, EBADF);
      // The entry leaves the table before Close runs, so the number is free again even if Close
      // fails. The local pointer keeps the fid alive until the return, when its destructor gives
      // back the descriptor.
      std::unique_ptr<Fid> f = std::move(it->second);
      fids_.erase(it);
      // Below the limit again, so the next refusal starts a new run and is logged.
      if (fids_.size() < options_.max_fids) refusing_fids_ = false;
      auto r = f->file->Close();
      // Removing through a fid has no parent to work from; the guest's
      // kernel uses Tunlinkat, and falls back here only on EOPNOTSUPP.
      if (type == Tremove) return lerror(tag, EOPNOTSUPP);
      if (!r) return lerror(tag, r.error());
      return Encoder(Rclunk, tag).Finish();
    }

    default:
      return lerror(tag, ENOSYS);
  }
}

}  // namespace corbith::internal::p9server
