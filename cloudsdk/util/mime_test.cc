/*
 * Pins the extension table by its counts and checks the content type picked for sample object
 * keys. The expected values mirror the table's present rows, so a change to the rows has to be
 * matched here.
 */
#include "cloudsdk/util/mime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cloudsdk::util {
namespace {

// Equal row and extension counts prove that no extension is listed twice. The type count is lower
// because several extensions may share one type: 647 rows name 499 types.
TEST(MimeTable, HoldsEveryRowOnce) {
  auto table = DefaultMimeTable();
  std::set<std::string_view> extensions, types;
  for (const auto& e : table) {
    extensions.insert(e.extension);
    types.insert(e.type);
  }
  EXPECT_EQ(table.size(), 647u);
  EXPECT_EQ(extensions.size(), 647u);
  EXPECT_EQ(types.size(), 499u);
}

TEST(MimeTable, DefaultContentTypeOfKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"photo.JPG", "application/octet-stream"},
      {"logs.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"v1.2/file", "application/octet-stream"},
      {"data.json", "text/json"},
      {"app.js", "text/javascript"},
      {"a.xml", "text/xml"},
      {"a.xsl", "application/xml"},
      {"a.wav", "audio/wav"},
      {"a.otf", "application/vnd.oasis.opendocument.formula-template"},
      {"a.rs", "application/rls-services+xml"},
      {"run.log", "text/plain"},
      {"a.iso", "application/octet-stream"},
      {"setup.exe", "application/x-msdownload"},
      {"app.ipa", "application/vnd.iphone"},
      {"app.apk", "application/vnd.android.package-archive"},
      {"x.fe_launch", "application/vnd.denovo.fcselayout-link"},
      {"x.n-gage", "application/vnd.nokia.n-gage.symbian.install"},
      {"a.docx", "application/octet-stream"},
      {"a.yaml", "application/octet-stream"},
  };
  // Only the text from the last dot counts: "logs.tar.gz" is looked up as ".gz" and "v1.2/file" as
  // ".2/file". The key is streamed so that a failure names its row.
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(DefaultContentType(key), want) << key;
  }
}

}  // namespace
}  // namespace cloudsdk::util
