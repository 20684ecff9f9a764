// The placement catalog served by a qtb-testpeer process (the coordinator double over 2,500
// committed file records), on 127.0.0.1 with relays off (QTB_RELAY_URLS=off) and no LAN
// discovery: the walk takes three pages, which verify independently in Python, and a caller that
// knows the state gets "unchanged".

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "http/client.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/record/descriptor.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

using store::testdir::ReadAll;
using store::testdir::TestDir;
using store::testdir::WriteAll;
using testing::ChildProcess;

TEST(CatalogProcess, CoordinatorServesItsCatalogInVerifiablePages) {
  TestDir dir;
  ChildProcess::Options options;
  options.env = {"QTB_RELAY_URLS=off"};
  options.stdin_pipe = true;
  // The peer signs and applies its whole fixture before it listens: under a sanitizer on a busy
  // machine that takes more than the usual start-up wait (a bound against hangs only).
  options.first_line_timeout = std::chrono::minutes(2);
  auto child =
      ChildProcess::Start({QTB_TESTPEER_BINARY, "--root", dir / "coordinator", "--network-mode",
                           "disabled", "--catalog-fixture", "2500", "--exit-on-stdin-close"},
                          options);
  ASSERT_TRUE(child) << child.error().message;
  const std::string line = (*child)->first_line();
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  const std::string url = "http://127.0.0.1:" + line.substr(0, space);
  const std::string id = line.substr(space + 1);
  auto descriptor =
      json::Read<record::FilesystemDescriptor>(ReadAll(dir / "coordinator/authority.json"));
  ASSERT_TRUE(descriptor);
  ASSERT_EQ(descriptor->Nodes().front().id, id);

  Runtime rt(Runtime::Options{2, 2});
  auto client = http::Client::Make(rt.executor(), http::ClientSettings{}).value();
  auto get = [&](const std::string& target) {
    http::ClientRequest request;
    request.method = "GET";
    request.url = url + target;
    return BoundedBlockOn(rt.executor(), client->Do(Context(), std::move(request)));
  };
  std::vector<peer::ReceivedPage> pages;
  std::string target(peer::kCatalogRoute);
  while (pages.size() < 5) {
    auto answer = get(target);
    ASSERT_TRUE(answer && answer->status == 200);
    auto page = peer::DecodePage(answer->body);
    ASSERT_TRUE(page);
    pages.push_back(std::move(*page));
    if (pages.back().page.next.empty()) break;
    target = std::string(peer::kCatalogRoute) + "?after=" + pages.back().page.next;
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(peer::CompletePlacement(pages));
  std::string list = "[";
  for (const auto& p : pages) list += (list.size() > 1 ? "," : "") + p.text;
  WriteAll(dir / "catalog.json", list + "]");
  EXPECT_EQ(qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                     "/lib/mesh/peer/testdata/catalog_crosscheck.py " +
                                     (dir / "catalog.json")),
            "ok 3 2500\n");

  auto unchanged = get(std::string(peer::kCatalogRoute) + "?state=" + pages[0].page.state);
  ASSERT_TRUE(unchanged && unchanged->status == 200);
  auto page = peer::DecodePage(unchanged->body);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->page.unchanged);
  EXPECT_TRUE(page->page.entries.empty());
  EXPECT_EQ(json::Write(page->page.generations), json::Write(pages[0].page.generations));

  client->CloseIdle();
  (*child)->CloseStdin();
  EXPECT_EQ((*child)->Wait(), 0);
}

}  // namespace
}  // namespace qtb
