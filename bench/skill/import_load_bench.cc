// Peak memory of the real halvorn under upload bursts, each in a fresh
// halvorn, the loopback doubles of testing/ in this process as its peers:
//   skill imports: 100 curl imports of a 20 MB skill zip (each its own
//     skill, so each is scanned and uploaded to the scan service) and 24
//     curl share snapshots of 4 MB, all at once, while 32 clients trickle
//     request bodies over 64 KiB;
//   inbox uploads: 100 curl uploads of a 20 MB file to the inbox at once.
// Figure: the growth of halvorn's VmHWM over its resident memory before the
// burst, once every upload (and scan upload) is through, against the bound
// of the body budget (256 MiB) plus 256 MiB.
// Usage: skill_import_load_bench [rounds] [binary...]
// Several binaries (say an older build beside this one) alternate round by
// round; each gets min/median/max per load. IMPORTS, SNAPSHOTS, TRICKLERS
// and INBOX in the environment change the counts (0 leaves a load out).
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "testing/console/fake_console.h"
#include "testing/process/process.h"
#include "testing/security/fake_scan_service.h"
#include "testing/skillsource/fake_skill_hosts.h"
#include "testing/storage/fake_storage.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;

int Count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}
const int kImports = Count("IMPORTS", 100), kSnapshots = Count("SNAPSHOTS", 24),
          kTricklers = Count("TRICKLERS", 32), kInbox = Count("INBOX", 100);
constexpr size_t kZipData = 20'000'000, kSnapshot = 4'000'000,
                 kInboxFile = 20'000'000;
constexpr long kBoundMiB = 256 + 256;

enum class Load { kSkillImports, kInboxUploads };
const char* Name(Load load) {
  return load == Load::kSkillImports ? "skill imports" : "inbox uploads";
}

std::string SkillName(int i) { return fmt::format("burst-skill-{:02}", i); }

// The archives and the snapshot, on disk as a user would have them: stored
// zips of bytes that do not compress.
void MakeFiles(const fs::path& dir) {
  const std::string data = ts::Noise(kZipData);
  for (int i = 0; i < kImports; ++i) {
    const std::string name = SkillName(i);
    std::ofstream(dir / (name + ".zip"), std::ios::binary)
        << ts::skillsource::MakeRawZip(
               {{name + "/SKILL.md", ts::skillsource::SkillMd(name)},
                {name + "/data.bin", data}});
  }
  std::ofstream(dir / "snapshot.json", std::ios::binary)
      << '"' << std::string(kSnapshot - 2, 'a') << '"';
  std::ofstream(dir / "inbox.bin", std::ios::binary)
      << data.substr(0, kInboxFile);
}

struct Round {
  long growth_kib = 0;
  int uploaded = 0, shared = 0;
  size_t scanned = 0;
};

// Every scan task the service was sent is done at once, safe: the scan
// workers go on to the next upload.
nlohmann::json Verdicts() {
  nlohmann::json all = nlohmann::json::array();
  for (int i = 0; i < kImports; ++i) {
    all.push_back({{"slug", SkillName(i)}, {"jw_confidence", "safe"}});
  }
  return all;
}

std::optional<Round> Run(Load load, const std::string& bin,
                         const fs::path& files, const fs::path& work) {
  const bool skills = load == Load::kSkillImports;
  const int uploads = skills ? kImports : kInbox;
  const int snapshots = skills ? kSnapshots : 0;
  const int slow = skills ? kTricklers : 0;
  ts::security::FakeScanService scan;
  scan.CountUploadsOnly();
  ts::storage::FakeStorage store;
  store.AddTemporaryAccount("STS-AK", "STS-SK", "STS-TOKEN");
  ts::console::FakeConsole console;
  console.SetShareCredential(
      {{"accessKeyId", "STS-AK"},
       {"secretAccessKey", "STS-SK"},
       {"sessionToken", "STS-TOKEN"},
       {"bucket", "share-bkt"},
       {"endpoint", store.Endpoint()},
       {"prefix", "/shares/"},
       {"expiration", ts::console::TimeFromNow(std::chrono::hours(1))},
       {"sessionUniqId", "sess-1"}});
  for (const char* d : {"ws", "data", "global", "home", "out"})
    fs::create_directories(work / d);
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  ::setenv("XDG_GLOBDATA_HOME", (work / "global").c_str(), 1);
  ::setenv("KESTOV_TREVIK_SECURITY_BASE_URL", scan.URL().c_str(), 1);
  ::setenv("KESTOV_TREVIK_CONSOLE_API_DOMAIN", console.Origin().c_str(), 1);

  const int port = ts::FreePort();
  ts::Process halvorn(
      {bin, "-port", std::to_string(port), "-proxy-port",
       std::to_string(console.Port()), "-rererora-workspace-path",
       (work / "ws").string(), "-log-dir", (work / "log").string(),
       "-log-stdout=false"},
      work, work / "out");
  if (!ts::WaitForPort(port, 10s)) {
    std::fprintf(stderr, "%s did not listen:\n%s\n", bin.c_str(),
                 halvorn.Stderr().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(1s);  // the start's own work settles
  const int64_t before = ts::ResidentKiB(halvorn.pid());

  std::vector<std::unique_ptr<halvorn::apis::webservice::testutil::RawConn>>
      tricklers;
  for (int i = 0; i < slow; ++i) {
    tricklers.push_back(
        std::make_unique<halvorn::apis::webservice::testutil::RawConn>(port));
    (void)tricklers.back()->Send(
        "POST /w/default/skills/import/local HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=XYZ\r\n"
        "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  }
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  // Share snapshots go to the workspace Halvorn serves.
  const std::string workspace =
      nlohmann::json::parse(
          halvorn::apis::webservice::testutil::Get(url + "/workspaces").body,
          nullptr, false)
          .value("activeId", "");
  std::vector<std::unique_ptr<ts::Process>> curls;
  for (int i = 0; i < uploads + snapshots; ++i) {
    const fs::path out = work / "out" / std::to_string(i);
    fs::create_directories(out);
    std::vector<std::string> argv = {
        "/usr/bin/curl",         "-sS", "-o",
        (out / "body").string(), "-w",  "%{http_code}"};
    if (i < uploads && skills) {
      argv.insert(argv.end(),
                  {"-F", "files=@" + (files / (SkillName(i) + ".zip")).string(),
                   url + "/w/default/skills/import/local"});
    } else if (i < uploads) {
      argv.insert(argv.end(), {"-F", "file=@" + (files / "inbox.bin").string(),
                               fmt::format("{}/w/{}/inbox?path=burst/{}.bin",
                                           url, workspace, i)});
    } else {
      argv.insert(argv.end(),
                  {"-H", "Content-Type: application/json", "--data-binary",
                   "@" + (files / "snapshot.json").string(),
                   url + "/w/" + workspace + "/share/upload-json"});
    }
    curls.push_back(std::make_unique<ts::Process>(argv, work, out));
  }

  Round r;
  size_t finished = 0;
  const auto verdicts = Verdicts();
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  bool curls_done = false;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& t : tricklers) (void)t->Send("x");
    auto sent = scan.Uploads();
    for (; finished < sent.size(); ++finished)
      scan.FinishTask(sent[finished].task_id, "done", verdicts);
    if (!curls_done) {
      curls_done = true;
      for (auto& c : curls) curls_done &= c->Wait(0ms).has_value();
    }
    if (curls_done && finished >= size_t(skills ? uploads : 0)) break;
    std::this_thread::sleep_for(250ms);
  }
  r.scanned = finished;
  r.growth_kib = ts::PeakResidentKiB(halvorn.pid()) - before;
  std::string failure;
  for (int i = 0; i < uploads + snapshots; ++i) {
    const std::string text =
        base::ReadFile(work / "out" / std::to_string(i) / "body").value_or("");
    auto body = nlohmann::json::parse(text, nullptr, false);
    const bool ok =
        curls[i]->Wait(0ms) == 0 && curls[i]->Stdout() == "200" &&
        body.is_object() &&
        (i >= uploads ? body.contains("contentUrl")
         : skills     ? body.value("success", false)
                      : body.value("bytes", int64_t{0}) == int64_t(kInboxFile));
    if (ok) {
      ++(i < uploads ? r.uploaded : r.shared);
    } else if (failure.empty()) {
      failure =
          fmt::format("{} {}: {}{}", i < uploads ? Name(load) : "snapshot",
                      curls[i]->Stdout(), text, curls[i]->Stderr());
    }
  }
  if (!failure.empty())
    std::fprintf(stderr, "first failure: %s\n", failure.c_str());
  tricklers.clear();
  halvorn.Signal(SIGTERM);
  (void)halvorn.Wait(10s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [rounds] [binary...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> bins(argv + std::min(argc, 2), argv + argc);
  if (bins.empty()) bins.push_back(ts::BinDir() / "halvorn");
  ts::RaiseDescriptorLimit(4096);
  const fs::path dir = ts::MakeTempDir("import_load_bench_");
  MakeFiles(dir);
  std::vector<Load> loads;
  if (kImports > 0) loads.push_back(Load::kSkillImports);
  if (kInbox > 0) loads.push_back(Load::kInboxUploads);
  // Per load, per binary.
  std::vector<std::vector<std::vector<long>>> growth(
      loads.size(), std::vector<std::vector<long>>(bins.size()));
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t l = 0; l < loads.size(); ++l) {
      for (size_t b = 0; b < bins.size(); ++b) {
        const fs::path work = dir / fmt::format("run-{}-{}-{}", round, l, b);
        auto r = Run(loads[l], bins[b], dir, work);
        fs::remove_all(work);
        if (!r) {
          status = 1;
          continue;
        }
        growth[l][b].push_back(r->growth_kib);
        const bool skills = loads[l] == Load::kSkillImports;
        const int want = skills ? kImports : kInbox;
        std::printf(
            "%s round %d, %s: VmHWM growth %ld MiB; uploads %d/%d, snapshots "
            "%d/%d, scan uploads %zu/%d\n",
            bins[b].c_str(), round, Name(loads[l]), r->growth_kib >> 10,
            r->uploaded, want, r->shared, skills ? kSnapshots : 0, r->scanned,
            skills ? kImports : 0);
        std::fflush(stdout);
        if (r->uploaded != want || (skills && r->shared != kSnapshots) ||
            r->scanned != size_t(skills ? kImports : 0))
          status = 1;
      }
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  for (size_t l = 0; l < loads.size(); ++l) {
    for (size_t b = 0; b < bins.size(); ++b) {
      auto& g = growth[l][b];
      if (g.empty()) continue;
      std::sort(g.begin(), g.end());
      std::printf(
          "%s, %s: VmHWM growth MiB min=%ld median=%ld max=%ld (%zu rounds; "
          "bound %ld)\n",
          bins[b].c_str(), Name(loads[l]), g.front() >> 10,
          g[g.size() / 2] >> 10, g.back() >> 10, g.size(), kBoundMiB);
    }
  }
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(dir);
  return status;
}
