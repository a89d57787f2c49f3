// Large-file transfers: a file into an object and an object into a file or
// another object, in parts with several part requests in flight at once.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/log/logger.h"

namespace cloudsdk::services::stovik {

namespace log = util::log;

namespace {

constexpr int64_t kMiB = 1048576;
// Upload and copy plans enlarge their parts instead of going past this count.
constexpr int64_t kMaxParts = 10000;
constexpr int64_t kCopyPart = 12 * kMiB;

// Rounds up for a >= 0 and b > 0: 12582913 bytes in parts of 12582912 give 2, and 0 bytes give 0.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
// Never below 1 MiB, so that a size of 0 or less cannot yield empty parts.
int64_t RoundUpMiB(int64_t v) {
  // 1500000, for example, becomes 2 MiB.
  return std::max<int64_t>(1, CeilDiv(v, kMiB)) * kMiB;
}

// The plans would quietly turn a size of 0 into 1 MiB, so the entry points that want it refused
// have to ask here first.
base::Status PositivePartSize(int64_t multipartSize) {
  if (multipartSize > 0) return {};
  return base::Fail(
      nimbra::NewNimbraClientError("multipart size should be positive"));
}

// The connection time limit is 0 while a transfer runs and comes back
// afterwards. It is written on the client's own configuration, never on a
// replacement: callers may hold a reference from GetNimbraClientConfig. The
// part tasks start after the write and are joined before the restore.
class NoConnectionTimeout {
 public:
  // Binds to the object that Config points to now. That object has to live until the destructor
  // writes the old value back, so Config must not be replaced while a transfer runs.
  explicit NoConnectionTimeout(nimbra::NimbraClient& core)
      : config_(*core.Config), old_(config_.ConnectionTimeoutInMillis) {
    config_.ConnectionTimeoutInMillis = 0;
  }
  ~NoConnectionTimeout() { config_.ConnectionTimeoutInMillis = old_; }

 private:
  nimbra::NimbraClientConfiguration& config_;
  int old_;
};

// CRC-32 of `len` bytes from `off`, read by position; empty on a read error
// or a short read.
std::optional<uint32_t> SectionCrc32(util::File& file, int64_t off,
                                     int64_t len) {
  std::vector<char> buf(64 << 10);
  // With a null buffer zlib returns the starting value 0, which is also the result for a section
  // of length 0.
  uLong crc = crc32_z(0, nullptr, 0);
  while (len > 0) {
    auto n = file.ReadAt(buf.data(), size_t(std::min<int64_t>(len, buf.size())),
                         off);
    // A read of 0 bytes means that the file is shorter than the section; looping on would never
    // bring len down to 0.
    if (!n || *n == 0) return std::nullopt;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), *n);
    off += int64_t(*n);
    len -= int64_t(*n);
  }
  return uint32_t(crc);
}

}  // namespace

// Keeps the wished part size while 10000 parts suffice and otherwise takes the smallest whole
// number of MiB that fits. For 125829120001 bytes and 12 MiB, 10001 parts would be needed; a
// ten-thousandth is 12582913 bytes, which rounds up to 13 MiB and gives 9231 parts.
PartPlan SuperFileUploadPlan(int64_t size, int64_t multipartSize) {
  int64_t s = RoundUpMiB(multipartSize);
  int64_t n = CeilDiv(size, s);
  if (n > kMaxParts) {
    s = RoundUpMiB(CeilDiv(size, kMaxParts));
    n = CeilDiv(size, s);
  }
  return {s, n};
}

PartPlan ParallelUploadPlan(int64_t size, int64_t multipartSize) {
  int64_t s = RoundUpMiB(multipartSize);
  int64_t n = CeilDiv(size, s);
  if (n > kMaxParts) {
    // Adding kMaxParts + 1 goes beyond plain rounding up, so an exact fit moves on by 1 MiB. For
    // 136314880000 bytes the quotient is 13631489, one more than 13 MiB, which gives 14 MiB and
    // 9286 parts where SuperFileUploadPlan stays at 13 MiB and 10000.
    s = RoundUpMiB((size + kMaxParts + 1) / kMaxParts);
    n = CeilDiv(size, s);
  }
  return {s, n};
}

// Ranges of a download are not numbered parts of an upload, so the count has no upper limit here.
// An empty object gives no parts.
PartPlan DownloadPlan(int64_t size, int64_t multipartSize) {
  int64_t s = RoundUpMiB(multipartSize);
  return {s, size <= 0 ? 0 : CeilDiv(size, s)};
}

// Ignores the client's part size and works in multiples of 12 MiB. One byte more than 10000 such
// parts doubles the part to 24 MiB: 125829120001 bytes make 5001 parts.
PartPlan ParallelCopyPlan(int64_t size) {
  int64_t s = kCopyPart;
  if (size > kMaxParts * kCopyPart) {
    double per_part = std::ceil(double(size) / double(kMaxParts));
    s = int64_t(std::ceil(per_part / double(kCopyPart)) * double(kCopyPart));
  }
  return {s, size <= 0 ? 0 : CeilDiv(size, s)};
}

// Runs task once for each index from 0 to parts - 1 unless one fails. After a failure no worker
// takes another index, but tasks already running finish first. The call returns after all workers
// have ended, so a task may refer to the caller's local variables.
base::Status Client::RunParts(
    int64_t parts, const std::function<base::Status(int64_t)>& task) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<base::Error> first;
  auto worker = [&] {
    while (!failed.load()) {
      // The shared counter hands each index to one worker. It runs past parts by as many workers
      // as find nothing left, which is harmless because they return.
      int64_t i = next.fetch_add(1);
      if (i >= parts) return;
      base::Status st;
      // An exception that left a thread's function would end the whole process, so it is turned
      // into an ordinary failure of this part.
      try {
        st = task(i);
      } catch (const std::exception& e) {
        log::Errorf("parallelPartUpload recovered in f: {}", e.what());
        st = base::Fail("parallelPartUpload panic");
      }
      if (!st) {
        std::lock_guard lock(mu);
        // Several parts can fail at nearly the same time; the first to get the lock decides the
        // error that is returned.
        if (!first) first = st.error();
        failed.store(true);
      }
    }
  };
  // Below 1 the transfers still run, one part at a time.
  int64_t workers =
      std::clamp<int64_t>(MaxParallel, 1, std::max<int64_t>(parts, 1));
  {
    // This thread is one of the workers; those the system cannot spare
    // leave their parts to the others.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread is worker 0: with MaxParallel 10 and 4 parts, three
    // threads are started.
    for (int64_t w = 1; w < workers; ++w) {
      auto t = base::StartThread(worker);
      if (!t) break;
      pool.push_back(std::move(*t));
    }
    // The pool goes out of scope right after this, and its jthreads join there. Therefore first
    // can be read below without the lock.
    worker();
  }
  if (first) return base::Fail(*first);
  return {};
}

// Shared by UploadSuperFile and ParallelUpload. Sends the parts and returns the arguments for
// completion, but neither completes nor aborts: the caller owns the upload id and has to do that.
base::Result<CompleteMultipartUploadArgs> Client::UploadFileParts(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, std::shared_ptr<util::File> file,
    PartPlan plan, bool crc32cFlagOnCompletion) {
  TRY(int64_t size, file->Size());
  // An empty file is planned as 0 parts and is still sent as one part of length 0.
  const int64_t parts = std::max<int64_t>(plan.Parts, 1);
  const size_t count = size_t(parts);
  // All three vectors get their full size up front. Each task writes its own slot, so no lock is
  // needed, and the list is in part order whichever part finishes first.
  std::vector<api::UploadInfoType> done(count);
  std::vector<std::optional<uint32_t>> crcs(count);
  std::vector<int64_t> lengths(count);
  TRY_STATUS(RunParts(parts, [&](int64_t i) -> base::Status {
    const int64_t off = i * plan.PartSize;
    // The last part takes what is left. The lower bound of 0 covers a file that has become shorter
    // since the plan was made.
    const int64_t len =
        std::max<int64_t>(0, std::min(plan.PartSize, size - off));
    lengths[i] = len;
    crcs[i] = SectionCrc32(*file, off, len);
    TRY(auto body, nimbra::NewBodyFromSectionFileV2(file, off, len, false));
    api::UploadPartArgs args;
    // A section that could not be read in full goes out without this checksum, and its empty slot
    // later drops the whole-file checksum as well.
    if (crcs[i]) args.ContentCrc32 = std::to_string(*crcs[i]);
    args.ContentCrc32cFlag = true;
    // Has to be read before the body is moved into the call below.
    args.ContentMD5 = body->ContentMD5();
    // Part numbers start at 1, indexes at 0.
    auto etag = UploadPartWithArgs(bucket, object, uploadId, int(i + 1),
                                   std::move(body), &args);
    if (!etag) {
      log::Errorf("upload part fail,err:{}", etag.error().message());
      return base::Fail(etag.error());
    }
    log::Debugf("upload part {} success, etag: {}", i + 1, *etag);
    done[i] = {int(i + 1), *etag};
    return {};
  }));
  CompleteMultipartUploadArgs complete;
  complete.Parts = std::move(done);
  // The whole file's CRC-32, combined from the parts' when all were read.
  bool good = true;
  uLong whole = crc32_z(0, nullptr, 0);
  for (int64_t i = 0; i < parts && good; ++i) {
    if (!crcs[i]) {
      good = false;
    } else {
      // Combining depends on order and on the length of the right-hand piece, so the parts are
      // taken in file order with the lengths recorded above. This avoids reading the file once
      // more.
      whole = crc32_combine64(whole, *crcs[i], lengths[i]);
    }
  }
  if (good) {
    complete.ContentCrc32 = std::to_string(uint32_t(whole));
    complete.ContentCrc32cFlag = crc32cFlagOnCompletion;
  }
  return complete;
}

// The file and both sizes are checked before the upload is started, so a refusal sends nothing.
// Once there is an upload id, each failure aborts the upload before returning.
base::Status Client::UploadSuperFile(const std::string& bucket,
                                     const std::string& object,
                                     const std::string& fileName,
                                     const std::string& storageClass) {
  TRY(auto file, util::File::Open(fileName));
  NoConnectionTimeout no_timeout(*core_);
  TRY(int64_t size, file->Size());
  // A file below 1 MiB gets the same message as a part size below 1 MiB.
  if (size < kMiB || MultipartSize < kMiB) {
    return base::Fail(nimbra::NewNimbraClientError(
        "multipart size should not be less than 1MB"));
  }
  PartPlan plan = SuperFileUploadPlan(size, MultipartSize);
  log::Debugf("starting upload super file, total parts: {}, part size: {}",
              plan.Parts, plan.PartSize);
  InitiateMultipartUploadArgs init;
  init.StorageClass = storageClass;
  TRY(auto started, InitiateMultipartUpload(bucket, object, "", &init));
  // The result of the abort is dropped so that the caller sees the error that caused it.
  auto abort = [&] {
    (void)AbortMultipartUpload(bucket, object, started.UploadId);
  };
  auto complete =
      UploadFileParts(bucket, object, started.UploadId, file, plan, false);
  if (!complete) {
    abort();
    return base::Fail(complete.error());
  }
  auto out = CompleteMultipartUploadFromStruct(bucket, object, started.UploadId,
                                               *complete);
  if (out.Error) {
    abort();
    return base::Fail(*out.Error);
  }
  return {};
}

// Creates the file, asks for the object's length, then fetches ranges in parallel and writes each
// at its own offset. An empty object needs no range and leaves an empty file.
base::Status Client::DownloadSuperFile(const std::string& bucket,
                                       const std::string& object,
                                       const std::string& fileName) {
  // Must come before open, which truncates an existing file.
  TRY_STATUS(PositivePartSize(MultipartSize));
  int fd =
      ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", fileName, std::strerror(errno));
  util::File file(fd, fileName);
  NoConnectionTimeout no_timeout(*core_);
  // Removes the partly written file after closing it. Whatever the file held before the call is
  // gone by then too.
  auto fail = [&](base::Error err) -> base::Status {
    (void)file.Close();
    ::unlink(fileName.c_str());
    return base::Fail(std::move(err));
  };
  auto meta = GetObjectMeta(bucket, object);
  if (!meta) return fail(meta.error());
  const int64_t size = meta->ContentLength;
  PartPlan plan = DownloadPlan(size, MultipartSize);
  log::Debugf("starting download super file, total parts: {}, part size: {}",
              plan.Parts, plan.PartSize);
  auto st = RunParts(plan.Parts, [&](int64_t j) -> base::Status {
    const int64_t first = j * plan.PartSize;
    // Both ends are inclusive. With 3158073 bytes in 1 MiB parts, part index 3 runs from 3145728
    // to 3158072, which is 12345 bytes.
    const int64_t last = std::min(size - 1, (j + 1) * plan.PartSize - 1);
    auto got = GetObject(bucket, object, {}, {first, last});
    if (!got) {
      log::Errorf("download object part(offset:{}, size:{}) failed: {}", first,
                  last - first + 1, got.error().message());
      return base::Fail(got.error());
    }
    // Closes the body on each way out of the task, including the early error returns.
    struct Closer {
      std::shared_ptr<util::Reader> body;
      ~Closer() {
        if (body) (void)util::CloseIfCloser(body.get());
      }
    } closer{got->Body};
    log::Debugf("writing part {} with offset={}, size={}", j, first,
                got->ContentLength);
    if (!got->Body) return base::Fail("download part without a body");
    char buf[4096];
    int64_t off = first;
    while (true) {
      auto n = got->Body->Read(buf, sizeof buf);
      if (!n) {
        if (n.error().Is(base::kEof)) break;
        return base::Fail(n.error());
      }
      if (*n == 0) break;
      // Checked before writing, because surplus bytes would land in the range that another worker
      // is filling.
      if (off + int64_t(*n) > last + 1)
        return base::Failf("download part {} is longer than its range", j);
      size_t written = 0;
      // pwrite may take fewer bytes than offered, so the rest is offered again. It uses an
      // explicit offset and leaves the shared file position alone, which lets the workers use one
      // descriptor.
      while (written < *n) {
        ssize_t w = ::pwrite(fd, buf + written, *n - written, off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Failf("write {}: {}", fileName, std::strerror(errno));
        }
        written += size_t(w);
        off += w;
      }
    }
    // A part that ends early would leave a hole of zeros in the file.
    if (off != last + 1) {
      return base::Failf("download part {} ended after {} of {} bytes", j,
                         off - first, last - first + 1);
    }
    log::Debugf("writing part {} done", j);
    return {};
  });
  if (!st) return fail(st.error());
  // Some write errors show up at close, so a failed close counts as a failed download.
  if (auto c = file.Close(); !c) return fail(c.error());
  return {};
}

// Starts the upload before opening the file, so a missing file costs a start and an abort. Unlike
// UploadSuperFile it accepts files below 1 MiB, even empty ones.
base::Result<CompleteMultipartUploadResult> Client::ParallelUpload(
    const std::string& bucket, const std::string& object,
    const std::string& fileName, const std::string& contentType,
    const InitiateMultipartUploadArgs* args) {
  TRY_STATUS(PositivePartSize(MultipartSize));
  TRY(auto started, InitiateMultipartUpload(bucket, object, contentType, args));
  auto abort = [&] {
    (void)AbortMultipartUpload(bucket, object, started.UploadId);
  };
  auto file = util::File::Open(fileName);
  if (!file) {
    abort();
    return base::Fail(file.error());
  }
  auto size = (*file)->Size();
  if (!size) {
    abort();
    return base::Fail(size.error());
  }
  auto complete =
      UploadFileParts(bucket, object, started.UploadId, *file,
                      ParallelUploadPlan(*size, MultipartSize), true);
  if (!complete) {
    abort();
    return base::Fail(complete.error());
  }
  if (args) {
    // The start request already had these arguments; the ones that are set are repeated for the
    // completion request.
    if (args->ObjectExpires > 0) complete->ObjectExpires = args->ObjectExpires;
    if (!args->IfMatch.empty()) complete->IfMatch = args->IfMatch;
    if (!args->IfNoneMatch.empty()) complete->IfNoneMatch = args->IfNoneMatch;
  }
  auto out = CompleteMultipartUploadFromStruct(bucket, object, started.UploadId,
                                               *complete);
  if (out.Error) {
    abort();
    return base::Fail(*out.Error);
  }
  return *out.Result;
}

base::Result<CompleteMultipartUploadResult> Client::ParallelCopy(
    const std::string& srcBucket, const std::string& srcObject,
    const std::string& bucket, const std::string& object,
    const MultiCopyObjectArgs* args, Client* source) {
  // source is used for this lookup alone. The copy requests below are sent by this client, which
  // therefore needs access to the source object too.
  TRY(auto meta, source ? source->GetObjectMeta(srcBucket, srcObject)
                        : GetObjectMeta(srcBucket, srcObject));
  InitiateMultipartUploadArgs init;
  init.CacheControl = meta.CacheControl;
  init.ContentDisposition = meta.ContentDisposition;
  init.Expires = meta.Expires;
  init.StorageClass = meta.StorageClass;
  init.CopySource = "/" + srcBucket + "/" + srcObject;
  // The source's headers are the starting point, and a non-empty argument replaces or adds to
  // them.
  if (args) {
    if (!args->StorageClass.empty()) init.StorageClass = args->StorageClass;
    if (!args->ObjectTagging.empty()) init.ObjectTagging = args->ObjectTagging;
    if (!args->TaggingDirective.empty())
      init.TaggingDirective = args->TaggingDirective;
    if (!args->CannedAcl.empty()) init.CannedAcl = args->CannedAcl;
    if (!args->GrantRead.empty()) init.GrantRead = args->GrantRead;
    if (!args->GrantFullControl.empty())
      init.GrantFullControl = args->GrantFullControl;
  }
  TRY(auto started,
      InitiateMultipartUpload(bucket, object, meta.ContentType, &init));
  auto abort = [&] {
    (void)AbortMultipartUpload(bucket, object, started.UploadId);
  };
  PartPlan plan = ParallelCopyPlan(meta.ContentLength);
  std::vector<api::UploadInfoType> parts(static_cast<size_t>(plan.Parts));
  auto st = RunParts(plan.Parts, [&](int64_t i) -> base::Status {
    const int64_t first = i * plan.PartSize;
    // The range is inclusive: for 25165825 bytes, index 2 asks for "bytes=25165824-25165824", a
    // single byte.
    const int64_t last =
        std::min(meta.ContentLength, (i + 1) * plan.PartSize) - 1;
    UploadPartCopyArgs a;
    a.SourceRange = fmt::format("bytes={}-{}", first, last);
    // If the source is replaced during the copy, its ETag no longer matches and the part fails, so
    // two versions are not mixed in one object.
    a.IfMatch = meta.ETag;
    auto r = UploadPartCopy(bucket, object, srcBucket, srcObject,
                            started.UploadId, int(i + 1), &a);
    if (!r) {
      log::Errorf("upload part fail,err:{}", r.error().message());
      return base::Fail(r.error());
    }
    parts[i] = {int(i + 1), r->ETag};
    return {};
  });
  if (!st) {
    abort();
    return base::Fail(st.error());
  }
  CompleteMultipartUploadArgs complete;
  complete.Parts = std::move(parts);
  if (args) {
    if (args->UserMeta) complete.UserMeta = *args->UserMeta;
    // The bytes do not pass through this process, so no checksum is computed here; the caller's
    // values are handed on.
    complete.ContentCrc32 = args->ContentCrc32;
    complete.ContentCrc32c = args->ContentCrc32c;
    complete.ContentCrc32cFlag = args->ContentCrc32cFlag;
    if (args->ObjectExpires > 0) complete.ObjectExpires = args->ObjectExpires;
    complete.ContentCrc64ECMA = args->ContentCrc64ECMA;
  }
  auto out = CompleteMultipartUploadFromStruct(bucket, object, started.UploadId,
                                               complete);
  if (out.Error) {
    abort();
    return base::Fail(*out.Error);
  }
  return *out.Result;
}

}  // namespace cloudsdk::services::stovik
