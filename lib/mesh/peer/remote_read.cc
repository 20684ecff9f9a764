// Remote chunk reads: the hedged read over several sources and the peer's transfer counters.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "mesh/peer/peer.h"
#include "mesh/peer/transfer.h"

namespace qtb::peer {
namespace {

namespace net = boost::asio;

// What the hedged read waits for: a fetch's outcome, or a tick of the hedge timer.
struct HedgeEvent {
  bool tick = false;
  std::string url;
  Bytes bytes;
  std::optional<Error> error;
};
using HedgeChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, HedgeEvent)>;

// The queue the fetches and the timer co-own with the reader: a fetch that ends after the read
// has ended drops its result here, unread, instead of touching the reader's frame.
struct HedgeQueue {
  HedgeQueue(Executor ex, std::size_t capacity) : channel(ex, capacity) {}
  HedgeChannel channel;
  // At most one tick waits in the queue, so the room for every fetch's result stays free.
  std::atomic<bool> tick_queued{false};
};

Task<void> FetchInto(std::shared_ptr<HedgeQueue> queue, ChunkFetcher fetch, Context ctx,
                     std::string url) {
  Result<Bytes> got = co_await fetch(ctx, url);
  HedgeEvent event;
  event.url = std::move(url);
  if (got) {
    event.bytes = std::move(*got);
  } else {
    event.error = got.error();
  }
  (void)queue->channel.try_send(boost::system::error_code{}, std::move(event));
}

Task<void> HedgeTimer(std::shared_ptr<HedgeQueue> queue, Context ctx, Clock* clock) {
  for (;;) {
    Result<> slept = co_await Sleep(ctx, clock, kHedgeDelay);
    if (!slept) co_return;
    if (queue->tick_queued.exchange(true)) continue;
    HedgeEvent tick;
    tick.tick = true;
    if (!queue->channel.try_send(boost::system::error_code{}, std::move(tick))) {
      queue->tick_queued.store(false);
    }
  }
}

Task<Result<HedgeEvent>> Receive(std::shared_ptr<HedgeQueue> queue) {
  auto [ec, event] = co_await queue->channel.async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return Fail(CancelledError());
  co_return std::move(event);
}

}  // namespace

bool ValidChunk(const record::Blob& chunk) {
  return IsHex32(chunk.hash) && chunk.size >= record::kMinBlobSize &&
         chunk.size <= record::kMaxBlobSize;
}

Task<Result<HedgedChunk>> HedgedRead(Context ctx, Clock* clock, record::Blob chunk,
                                     std::vector<std::string> urls, ChunkFetcher fetch,
                                     TaskSpawner spawn) {
  if (!ValidChunk(chunk)) co_return Fail(Code::kInvalid, "invalid encrypted chunk request");
  if (urls.empty()) {
    co_return Fail(Code::kNotFound, "no reachable peer holds the requested encrypted chunk");
  }
  const std::size_t n = urls.size();
  auto ex = co_await net::this_coro::executor;
  const Context child = ctx.WithCancel();
  // Room for every fetch's result and one tick: no sender ever waits.
  auto queue = std::make_shared<HedgeQueue>(ex, n + 1);
  // Valid, so the first two digits decode: different chunks start at different sources.
  const Bytes first = HexDecode(std::string_view(chunk.hash).substr(0, 2)).value();
  const std::size_t start = first[0] % n;
  std::size_t launched = 0;
  std::size_t finished = 0;
  auto launch = [&] {
    std::string url = urls[(start + launched) % n];
    ++launched;
    if (!spawn(FetchInto(queue, fetch, child, url))) {
      HedgeEvent refused;
      refused.url = std::move(url);
      refused.error = Error{Code::kUnavailable, "transfer is closing"};
      (void)queue->channel.try_send(boost::system::error_code{}, std::move(refused));
    }
  };
  launch();
  (void)spawn(HedgeTimer(queue, child, clock));

  Result<HedgedChunk> out =
      Fail(Code::kNotFound, "no reachable peer holds a valid requested encrypted chunk");
  while (finished < n) {
    Result<HedgeEvent> event = co_await Await(ctx, Receive(queue));
    if (!event) {
      out = Fail(event.error());
      break;
    }
    if (event->tick) {
      queue->tick_queued.store(false);
      if (launched < n && launched - finished < 2) launch();
      continue;
    }
    if (!event->error) {
      out = HedgedChunk{std::move(event->bytes), std::move(event->url)};
      break;
    }
    if (launched < n) launch();
    ++finished;
  }
  // Stops the timer and every fetch still open.
  child.Cancel();
  co_return out;
}

Task<Result<Bytes>> Peer::ReadRemoteBlob(Context ctx, record::Blob chunk,
                                         std::vector<PeerInfo> peers) {
  std::vector<std::string> urls;
  auto ids = std::make_shared<std::map<std::string, std::string>>();
  urls.reserve(peers.size());
  for (const auto& peer : peers) {
    urls.push_back(peer.url);
    ids->emplace(peer.url, peer.id);
  }
  ChunkFetcher fetch = [this, ids, chunk](Context c, std::string url) {
    auto it = ids->find(url);
    return FetchBlob(std::move(c), url, it == ids->end() ? std::string() : it->second, chunk);
  };
  TaskSpawner spawn = [this](Task<void> task) {
    return tasks_.Spawn(env_.executor, std::move(task));
  };
  Result<HedgedChunk> read =
      co_await HedgedRead(std::move(ctx), env_.clock, std::move(chunk), std::move(urls),
                          std::move(fetch), std::move(spawn));
  if (!read) co_return Fail(read.error());
  const auto length = static_cast<std::int64_t>(read->bytes.size());
  counters_.Received(read->url, length);
  co_return std::move(read->bytes);
}

TransferReport Peer::TransferStats() const { return counters_.Report(); }

}  // namespace qtb::peer
