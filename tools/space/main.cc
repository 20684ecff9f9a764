// qtb-space: one space-client operation per run, for process tests (not installed). It opens a
// peer on --root (not durable, network "disabled" unless --network-config names a policy file;
// no relays, discovery or background loop) and a space client with the key read from
// --key-file (never from the command line), runs one operation and prints one JSON line.
//
//   qtb-space --root DIR init --descriptor FILE --key-file OUT
//       A new owner key certified to the authority in FILE, written to OUT (mode 0600), and its
//       space registered with that authority. Prints {"generation":1,"space":"<space ID>"}.
//   qtb-space --root DIR --key-file KEY open
//       Prints {"certified":true|false,"space":"<space ID>"}.
//   qtb-space --root DIR --key-file KEY call OP [JSON]
//       One filesystem request OP with the arguments JSON ({} when absent; for "initialize", the
//       key's certificate) sent with failover; prints the result.
//   qtb-space --root DIR --key-file KEY sync
//       Refreshes the node's journal of the space. Prints {"generation":N,"space":"<space ID>"}.
//   qtb-space --root DIR --key-file KEY ls [PATH]
//       Refreshes, then prints the listing of the folder at PATH (the space root when absent);
//       "folder not found" when the key sees no folder there.
//   qtb-space --root DIR --key-file KEY tree
//       Refreshes, then prints the tree object of the whole space the key sees.
//   qtb-space --root DIR --key-file KEY mkdir PATH
//       Refreshes, then creates every missing folder of PATH, one commit each. Prints
//       {"id":"<record ID>","path":"<display path>"} of the folder ("" for the space root).
//   qtb-space --root DIR --key-file KEY put NAME FOLDER [FILE] [--create] [--timings]
//       Stores FILE (standard input when absent) as NAME in the folder at FOLDER ("" is the space
//       root; missing folders are made): a new file or the next revision of the file of that
//       name; with --create only when the name is free. Prints {"id","size","hash"}, and with
//       --timings also "timings" {"read_encrypt_ms","sign_ms","store_ms","stage_ms","total_ms"}.
//   qtb-space --root DIR --key-file KEY get ID
//       Refreshes, then writes the content of the file with record ID ID to standard output (no
//       JSON line).
//   qtb-space --root DIR --key-file KEY share PATH [--permissions LIST] --out FILE
//       Shares the folder at PATH (made when missing) as a new key with the permissions of the
//       comma-separated LIST (absent: the key's "create", "delete", "read" and "update"; an empty
//       value is an empty list). The new key text goes to FILE (mode 0600), never to standard
//       output. Prints {"id"}: the grant ID that revoke takes.
//   qtb-space --root DIR --key-file KEY revoke ID [--exit-after-rotations N]
//       Revokes the shared key whose grant ID is ID and rotates the secrets of its scope. With
//       --exit-after-rotations the process ends abruptly (status 3) after N rotation commits.
//   qtb-space --root DIR --key-file KEY mv PATH DEST
//       Moves or renames the file or folder at PATH (normalised) to the display path DEST
//       (normalised; its parent must exist): a folder with everything in it in one transaction, a
//       file alone. Prints {"id","path"} of the item moved.
//   qtb-space --root DIR --key-file KEY rm PATH [--pause-after-batches N]
//       Removes the file or the folder (with everything in it) at PATH (normalised); a folder too
//       large for one transaction goes in batches, deepest first. With --pause-after-batches the
//       process prints {"batches":N} after N batches and waits there until it is killed. Prints
//       {"removed":"<path>"}.
//   qtb-space --root DIR --key-file KEY cp PATH DEST
//       Copies the folder at PATH with everything in it to the new folder DEST, file by file.
//       Prints {"copied":"<path>"}.
//   qtb-space --root DIR --key-file KEY fsops
//       A stand-in mount client: reads one local filesystem operation (a JSON object, as the
//       local API's operation route takes it) per line of standard input until it ends; before
//       each it refreshes the space, as the local API's gate does, and it prints one answer per
//       line: the operation's JSON answer, or {"code","detail"}. Each operation runs under
//       --deadline (12s by default here); the handles live as long as the process.
//   qtb-space --root DIR --key-file KEY submit FILE
//       Submits the prepared signed "commit" request in FILE through the pending-request journal
//       (written before it is sent, kept when no coordinator answers); prints the commit.
//
// At start the run takes the storage lock of --root (the node's "daemon.lock"; a directory owned
// by a node or another run fails with "another native mesh process owns this storage directory"),
// then, before the operation, sweeps what a crashed run left there (upload staging directories and
// the upload pins no record or pending request lists): with the lock held nobody else uses them.
//
// Other flags: --authority FILE (a trusted authority descriptor), --peers URL,... (bootstrap
// peers), --deadline DURATION (the whole operation, 60s by default), --exchange-timeout DURATION
// (one coordinator exchange, 25s by default). Durations: digits followed by "ms", "s" or "m".
//
// Exit status 0 after success; 1 after a failure, with {"code","detail"} on standard error; 2 for
// a malformed command line.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/quintarbloom-mesh/lock.h"
#include "http/body.h"
#include "mesh/peer/peer.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/fsop.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"
#include "mesh/space/write.h"
#include "mesh/store/disk_unix.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace {

using namespace qtb;

constexpr std::string_view kUsage =
    "usage: qtb-space --root DIR [--key-file FILE] [--authority FILE] [--peers URL,...]\n"
    "                 [--network-config FILE] [--deadline D] [--exchange-timeout D]\n"
    "                 init --descriptor FILE | open | call OP [JSON] | sync | submit FILE |\n"
    "                 ls [PATH] | tree | mkdir PATH | get ID |\n"
    "                 put NAME FOLDER [FILE] [--create] [--timings] |\n"
    "                 share PATH [--permissions LIST] --out FILE |\n"
    "                 revoke ID [--exit-after-rotations N] | mv PATH DEST |\n"
    "                 rm PATH [--pause-after-batches N] | cp PATH DEST | fsops\n";

// What mkdir prints.
struct MkdirAnswer {
  std::string id;
  std::string path;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("path", self.path);
  }
};

struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> words;
};

// Flags take a value ("--x v" or "--x=v"); everything else is a word, in order.
std::optional<Args> ParseArgs(int argc, char** argv) {
  static const std::vector<std::string> kKnown = {"root",
                                                  "key-file",
                                                  "authority",
                                                  "peers",
                                                  "network-config",
                                                  "deadline",
                                                  "exchange-timeout",
                                                  "descriptor",
                                                  "permissions",
                                                  "out",
                                                  "exit-after-rotations",
                                                  "pause-after-batches"};
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--create" || arg == "--timings") {
      args.flags[arg.substr(2)] = "true";
      continue;
    }
    if (!arg.starts_with("--")) {
      args.words.push_back(std::move(arg));
      continue;
    }
    std::string name = arg.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) return std::nullopt;
    args.flags[name] = std::move(value);
  }
  return args;
}

std::optional<Duration> ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  const long long n = std::stoll(std::string(text.substr(0, digits)));
  const std::string_view unit = text.substr(digits);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return std::nullopt;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The live file at a display path, or null.
const space::Item* FileAt(const space::View& view, const std::string& path) {
  for (const auto& [id, item] : view.items) {
    if (!item.folder() && item.path == path) return &item;
  }
  return nullptr;
}

// The folder part and the last part of a display path.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

int Failed(const Error& error) {
  std::string line = "{\"code\":";
  json::AppendString(line, record::filesystemErrorCode(error));
  line += ",\"detail\":";
  json::AppendString(line, error.message);
  line += "}\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

// {"code","detail"} of a failure.
std::string FailureLine(const Error& error) {
  std::string line = "{\"code\":";
  json::AppendString(line, record::filesystemErrorCode(error));
  line += ",\"detail\":";
  json::AppendString(line, error.message);
  line += "}";
  return line;
}

// One line of standard input without its line feed, at most limit + 1 bytes kept (the rest of a
// longer line is read and dropped); none at the end of input.
std::optional<std::string> ReadLine(std::size_t limit) {
  std::string line;
  for (;;) {
    const int c = std::getchar();
    if (c == EOF) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    if (line.size() <= limit) line.push_back(static_cast<char>(c));
  }
}

int Usage(std::string_view why) {
  std::cerr << "qtb-space: " << why << "\n" << kUsage;
  return 2;
}

// Standard input as a body source, read on the pool.
class StdinSource : public http::BodySource {
 public:
  explicit StdinSource(BlockingPool& pool) : pool_(pool) {}
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    co_return co_await RunBlocking(pool_, [buffer]() -> Result<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::Os("read standard input", errno));
        return static_cast<std::size_t>(n);
      }
    });
  }

 private:
  BlockingPool& pool_;
};

struct Outcome {
  std::optional<Error> error;
  std::string line;
};

// The operation, on the runtime: everything that needs the peer and the client.
Task<Outcome> Operate(peer::Peer& peer, std::shared_ptr<space::ClientEnv> env, Args args,
                      std::string key_text, Context ctx) {
  const std::string& command = args.words[0];
  if (command == "init") {
    // The key file is written first, so that a key whose registration fails is not lost.
    auto descriptor = store::DefaultDisk()->ReadFile(args.flags["descriptor"]);
    if (!descriptor) co_return Outcome{descriptor.error().Wrap("descriptor"), ""};
    auto key = record::WithFilesystemAuthority(record::NewKey({}), Trim(*descriptor));
    if (!key) co_return Outcome{key.error(), ""};
    key_text = record::Encode(*key);
    if (auto ok = store::atomicFile(*store::DefaultDisk(), args.flags["key-file"], key_text); !ok) {
      co_return Outcome{ok.error().Wrap("key file"), ""};
    }
  }
  auto client = co_await space::NewClient(peer, key_text, env);
  if (!client) co_return Outcome{client.error(), ""};
  space::Client& c = **client;
  std::string line;
  if (command == "open") {
    line = std::string("{\"certified\":") + (c.Spec() ? "true" : "false") + ",\"space\":";
    json::AppendString(line, c.Space());
    line += "}";
    co_return Outcome{std::nullopt, line};
  }
  if (command == "sync") {
    if (auto ok = co_await c.Refresh(ctx); !ok) co_return Outcome{ok.error(), ""};
    store::Store* store = &peer.store();
    const std::string space_id = c.Space();
    const std::uint64_t generation = co_await RunBlocking(
        peer.blocking(), [store, &space_id] { return store->CanonicalGeneration(space_id); });
    line = "{\"generation\":" + std::to_string(generation) + ",\"space\":";
    json::AppendString(line, c.Space());
    line += "}";
    co_return Outcome{std::nullopt, line};
  }
  if (command == "ls" || command == "tree") {
    std::string path;
    if (command == "ls" && args.words.size() > 1) {
      auto normalized = space::Normalize(args.words[1]);
      if (!normalized) co_return Outcome{normalized.error(), ""};
      path = std::move(*normalized);
    }
    auto snapshot = co_await c.Namespace(ctx, true);
    if (!snapshot) co_return Outcome{snapshot.error(), ""};
    const space::NamespaceSnapshot& s = **snapshot;
    if (command == "tree") co_return Outcome{std::nullopt, json::Write(space::Tree(c, s.view))};
    if (s.view.Folder(path) == nullptr) {
      co_return Outcome{record::FilesystemError(Code::kNotFound, "folder not found"), ""};
    }
    co_return Outcome{std::nullopt, json::Write(space::Browse(c, s, path))};
  }
  if (command == "fsops") {
    Duration each = std::chrono::seconds(12);
    if (args.flags.count("deadline")) each = *ParseDuration(args.flags["deadline"]);
    for (;;) {
      auto read =
          co_await RunBlocking(peer.blocking(), [] { return ReadLine(space::kMaxOperationBody); });
      if (!read) break;
      Context op = Context().WithTimeout(each);
      std::string answer;
      // Refreshed before each operation, as the local API's gate does.
      if (auto refreshed = co_await c.Refresh(op); !refreshed) {
        answer = FailureLine(refreshed.error());
      } else {
        auto done = co_await space::FilesystemOperation(c, op, std::move(*read));
        answer = done ? std::move(*done) : FailureLine(done.error());
      }
      answer.push_back('\n');
      std::fputs(answer.c_str(), stdout);
      std::fflush(stdout);
    }
    co_return Outcome{std::nullopt, ""};
  }
  if (command == "mkdir") {
    auto folder = co_await c.Mkdir(ctx, args.words[1]);
    if (!folder) co_return Outcome{folder.error(), ""};
    co_return Outcome{std::nullopt, json::Write(MkdirAnswer{folder->id(), folder->path})};
  }
  if (command == "put") {
    std::shared_ptr<http::BodySource> content;
    if (args.words.size() > 3) {
      auto body = co_await http::OpenFileBody(peer.blocking(), args.words[3]);
      if (!body) co_return Outcome{body.error().Wrap("content file"), ""};
      const std::uint64_t size = (*body)->Size();
      content = http::SliceSource(std::move(*body), 0, size);
    } else {
      content = std::make_shared<StdinSource>(peer.blocking());
    }
    space::UploadTimings timings;
    const auto start = std::chrono::steady_clock::now();
    // Arguments made before the await: g++ 12 mishandles temporaries inside an awaited call.
    std::string name = args.words[1], folder = args.words[2], symlink;
    space::CallValues values;
    const bool exclusive = args.flags.count("create") != 0;
    auto item = co_await c.PutFile(ctx, std::move(name), std::move(folder), std::move(content),
                                   std::move(symlink), exclusive, std::move(values), &timings);
    const auto total = std::chrono::steady_clock::now() - start;
    if (!item) co_return Outcome{item.error(), ""};
    line = "{\"hash\":" + json::Write(item->rec().Hash()) + ",\"id\":" + json::Write(item->id()) +
           ",\"size\":" + std::to_string(item->entry().size);
    if (args.flags.count("timings") != 0) {
      auto ms = [](auto d) {
        return std::to_string(std::chrono::duration<double, std::milli>(d).count());
      };
      line += ",\"timings\":{\"read_encrypt_ms\":" + ms(timings.read_encrypt) +
              ",\"sign_ms\":" + ms(timings.sign) + ",\"stage_ms\":" + ms(timings.stage) +
              ",\"store_ms\":" + ms(timings.store) + ",\"total_ms\":" + ms(total) + "}";
    }
    line += "}";
    co_return Outcome{std::nullopt, line};
  }
  if (command == "share") {
    std::optional<std::vector<std::string>> permissions;
    if (args.flags.count("permissions") != 0) permissions = SplitComma(args.flags["permissions"]);
    std::string path = args.words[1];
    auto shared = co_await c.Share(ctx, std::move(path), std::move(permissions));
    if (!shared) co_return Outcome{shared.error(), ""};
    // The key is a secret: it goes to a private file only, never to standard output.
    if (auto ok = store::atomicFile(*store::DefaultDisk(), args.flags["out"],
                                    record::Encode(shared->key));
        !ok) {
      co_return Outcome{ok.error().Wrap("key output file"), ""};
    }
    line = "{\"id\":" + json::Write(shared->grant.id) + "}";
    co_return Outcome{std::nullopt, line};
  }
  if (command == "revoke") {
    if (args.flags.count("exit-after-rotations") != 0) {
      const int after = std::stoi(args.flags["exit-after-rotations"]);
      // Ends the process abruptly, as a crash would, to leave a revocation part-way.
      env->hooks.after_rotation = [after](int rotations) {
        if (rotations >= after) std::_Exit(3);
      };
    }
    std::string id = args.words[1];
    if (auto ok = co_await c.Revoke(ctx, std::move(id)); !ok) co_return Outcome{ok.error(), ""};
    line = "{\"revoked\":" + json::Write(args.words[1]) + "}";
    co_return Outcome{std::nullopt, line};
  }
  if (command == "get") {
    auto snapshot = co_await c.Namespace(ctx, true);
    if (!snapshot) co_return Outcome{snapshot.error(), ""};
    auto reader = co_await c.OpenFile(ctx, args.words[1]);
    if (!reader) co_return Outcome{reader.error(), ""};
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = co_await (*reader)->Read(buffer);
      if (!n) co_return Outcome{n.error(), ""};
      if (*n == 0) break;
      auto written = co_await RunBlocking(peer.blocking(), [&buffer, n = *n]() -> Result<> {
        for (std::size_t done = 0; done < n;) {
          const ssize_t w = ::write(STDOUT_FILENO, buffer.data() + done, n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Fail(Error::Os("write standard output", errno));
          done += static_cast<std::size_t>(w);
        }
        return {};
      });
      if (!written) co_return Outcome{written.error(), ""};
    }
    co_return Outcome{std::nullopt, ""};
  }
  if (command == "mv" || command == "rm" || command == "cp") {
    auto from = space::Normalize(args.words[1]);
    if (!from) co_return Outcome{from.error(), ""};
    std::string to;
    if (command != "rm") {
      auto normalized = space::Normalize(args.words[2]);
      if (!normalized) co_return Outcome{normalized.error(), ""};
      to = std::move(*normalized);
    }
    if (command == "cp") {
      std::string source = *from, destination = to;
      if (auto ok = co_await c.CopyFolder(ctx, std::move(source), std::move(destination), false);
          !ok) {
        co_return Outcome{ok.error(), ""};
      }
      co_return Outcome{std::nullopt, "{\"copied\":" + json::Write(to) + "}"};
    }
    auto snapshot = co_await c.Namespace(ctx, true);
    if (!snapshot) co_return Outcome{snapshot.error(), ""};
    const space::View& view = (*snapshot)->view;
    const space::Item* folder = view.Folder(*from);
    const space::Item* file = folder == nullptr ? FileAt(view, *from) : nullptr;
    if (folder == nullptr && file == nullptr) {
      co_return Outcome{record::FilesystemError(Code::kNotFound, "no file or folder at that path"),
                        ""};
    }
    if (command == "rm") {
      if (args.flags.count("pause-after-batches") != 0) {
        const std::size_t after = std::stoul(args.flags["pause-after-batches"]);
        // Stops between batches, to be killed there.
        env->hooks.after_removal_batch = [after](std::size_t batches) {
          if (batches < after) return;
          std::printf("{\"batches\":%zu}\n", batches);
          std::fflush(stdout);
          for (;;) ::pause();
        };
      }
      Result<> removed;
      if (folder != nullptr) {
        std::string path = *from;
        removed = co_await c.RemoveFolder(ctx, std::move(path));
      } else {
        std::string id = file->id();
        auto unlinked = co_await c.Change(ctx, std::move(id), std::nullopt, std::nullopt, true);
        if (!unlinked) removed = Fail(unlinked.error());
      }
      if (!removed) co_return Outcome{removed.error(), ""};
      co_return Outcome{std::nullopt, "{\"removed\":" + json::Write(*from) + "}"};
    }
    std::string id = folder != nullptr ? folder->id() : file->id();
    if (folder != nullptr) {
      std::string source = *from, destination = to;
      if (auto ok = co_await c.CopyFolder(ctx, std::move(source), std::move(destination), true);
          !ok) {
        co_return Outcome{ok.error(), ""};
      }
    } else {
      auto [parent, name] = SplitLast(to);
      std::optional<std::string> new_name = name, new_folder = parent;
      auto moved = co_await c.Change(ctx, id, std::move(new_name), std::move(new_folder), false);
      if (!moved) co_return Outcome{moved.error(), ""};
    }
    co_return Outcome{std::nullopt, json::Write(MkdirAnswer{id, to})};
  }
  if (command == "submit") {
    auto text = store::DefaultDisk()->ReadFile(args.words[1]);
    if (!text) co_return Outcome{text.error().Wrap("request file"), ""};
    auto request = json::Read<record::FilesystemRequest>(Trim(*text));
    if (!request) co_return Outcome{request.error().Wrap("request file"), ""};
    auto commit = co_await c.SubmitFilesystem(ctx, std::move(*request));
    if (!commit) co_return Outcome{commit.error(), ""};
    co_return Outcome{std::nullopt, json::Write(*commit)};
  }
  std::string operation = command == "init" ? std::string(record::kOpInitialize) : args.words[1];
  std::string arguments = command == "call" && args.words.size() > 2 ? args.words[2] : "{}";
  if (operation == record::kOpInitialize && (command == "init" || args.words.size() <= 2)) {
    auto spec = c.Spec();
    if (!spec) co_return Outcome{Error::Plain("the key carries no certified authority"), ""};
    arguments = json::Write(record::InitializeArguments{*spec, false});
  }
  auto parsed = json::Read<json::Raw>(arguments);
  if (!parsed || parsed->empty()) {
    co_return Outcome{Error{Code::kInvalid, "arguments are not JSON", 0, 0}, ""};
  }
  auto request = c.FilesystemRequest(operation, std::move(*parsed));
  auto result = co_await c.FilesystemCall(ctx, std::move(request));
  if (!result) co_return Outcome{result.error(), ""};
  if (command == "init") {
    auto commit = json::Read<record::FilesystemCommit>(result->text);
    line = "{\"generation\":" + std::to_string(commit ? commit->generation : 0) + ",\"space\":";
    json::AppendString(line, c.Space());
    line += "}";
  } else {
    line = result->text.empty() ? "null" : result->text;
  }
  co_return Outcome{std::nullopt, line};
}

int Run(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) return Usage("unknown flag or a flag without value");
  if (!args->flags.count("root")) return Usage("--root is required");
  if (args->words.empty()) return Usage("an operation is required");
  const std::string command = args->words[0];
  if (command == "init") {
    if (args->words.size() != 1 || !args->flags.count("descriptor") ||
        !args->flags.count("key-file")) {
      return Usage("init takes --descriptor and --key-file");
    }
  } else if (command == "open") {
    if (args->words.size() != 1) return Usage("open takes no arguments");
  } else if (command == "sync") {
    if (args->words.size() != 1) return Usage("sync takes no arguments");
  } else if (command == "ls") {
    if (args->words.size() > 2) return Usage("ls takes [PATH]");
  } else if (command == "tree") {
    if (args->words.size() != 1) return Usage("tree takes no arguments");
  } else if (command == "submit") {
    if (args->words.size() != 2) return Usage("submit takes FILE");
  } else if (command == "mkdir") {
    if (args->words.size() != 2) return Usage("mkdir takes PATH");
  } else if (command == "get") {
    if (args->words.size() != 2) return Usage("get takes ID");
  } else if (command == "put") {
    if (args->words.size() < 3 || args->words.size() > 4) {
      return Usage("put takes NAME FOLDER [FILE]");
    }
  } else if (command == "share") {
    if (args->words.size() != 2 || !args->flags.count("out")) {
      return Usage("share takes PATH and --out FILE");
    }
  } else if (command == "revoke") {
    if (args->words.size() != 2) return Usage("revoke takes ID");
    if (args->flags.count("exit-after-rotations")) {
      const std::string& n = args->flags["exit-after-rotations"];
      if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) {
        return Usage("invalid --exit-after-rotations");
      }
    }
  } else if (command == "mv" || command == "cp") {
    if (args->words.size() != 3) return Usage(command + " takes PATH DEST");
  } else if (command == "rm") {
    if (args->words.size() != 2) return Usage("rm takes PATH");
    if (args->flags.count("pause-after-batches")) {
      const std::string& n = args->flags["pause-after-batches"];
      if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) {
        return Usage("invalid --pause-after-batches");
      }
    }
  } else if (command == "fsops") {
    if (args->words.size() != 1) return Usage("fsops takes no arguments");
  } else if (command == "call") {
    if (args->words.size() < 2 || args->words.size() > 3) return Usage("call takes OP [JSON]");
  } else {
    return Usage("unknown operation " + command);
  }
  if (command != "init" && !args->flags.count("key-file")) return Usage("--key-file is required");
  Duration deadline = std::chrono::seconds(60);
  space::ClientEnvOptions options;
  if (args->flags.count("deadline")) {
    auto d = ParseDuration(args->flags["deadline"]);
    if (!d) return Usage("invalid --deadline");
    deadline = *d;
  }
  if (args->flags.count("exchange-timeout")) {
    auto d = ParseDuration(args->flags["exchange-timeout"]);
    if (!d) return Usage("invalid --exchange-timeout");
    options.exchange_timeout = *d;
  }

  std::string key_text;
  if (command != "init") {
    auto text = store::DefaultDisk()->ReadFile(args->flags["key-file"]);
    if (!text) return Failed(text.error().Wrap("key file"));
    key_text = Trim(std::move(*text));
  }

  peer::PeerConfig config;
  config.root = args->flags["root"];
  config.disable_gossip = true;
  config.seeds = SplitComma(args->flags["peers"]);
  if (args->flags.count("network-config")) {
    auto loaded = meshnet::LoadNetworkPolicy(args->flags["network-config"]);
    if (loaded.error) return Failed(*loaded.error);
    config.network = loaded.policy;
    config.network->relays.emplace();  // The driver never uses a discovery server.
    config.network_path = config.root + "/network.json";  // The given file stays as it is.
  } else {
    meshnet::Policy disabled;
    disabled.mode = std::string(meshnet::kModeDisabled);
    config.network = disabled;
    config.network_path = config.root + "/network.json";
  }
  if (args->flags.count("authority")) {
    auto text = store::DefaultDisk()->ReadFile(args->flags["authority"]);
    if (!text) return Failed(text.error().Wrap("authority"));
    auto descriptor = json::Read<record::FilesystemDescriptor>(*text);
    if (!descriptor) return Failed(Error::Plain("invalid filesystem authority file"));
    config.authority = std::move(*descriptor);
  }

  // Held until the run ends: the sweep below removes what no other process may be using.
  auto lock = node::StorageLock::Take(config.root);
  if (!lock) return Failed(lock.error());

  // As many threads as a node's, for uploads and downloads at a node's speed.
  Runtime rt(Runtime::Options{4, 4});
  auto env = space::ClientEnv::Make(rt.executor(), options);
  if (!env) return Failed(env.error());
  auto opened = peer::OpenPeer(config, peer::PeerEnv{rt.executor(), &rt.blocking()});
  if (!opened) return Failed(opened.error());
  peer::Peer& p = **opened;
  if (auto swept = space::SweepLeftovers(p); !swept) {
    BlockOn(rt.executor(), p.Close());
    return Failed(swept.error());
  }
  Outcome outcome = BlockOn(
      rt.executor(), Operate(p, *env, *args, std::move(key_text),
                             command == "fsops" ? Context() : Context().WithTimeout(deadline)));
  BlockOn(rt.executor(), p.Close());
  if (outcome.error) return Failed(*outcome.error);
  if (command == "get" || command == "fsops") return 0;
  std::printf("%s\n", outcome.line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
