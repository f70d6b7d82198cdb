// The PostgreSQL store: the store contract, then what only a store shared
// by several relay nodes must do (hand each key out once, page without
// skipping, hear the other nodes), and what it does when the database is
// silent, restarts or crashes.
#include "relay/pg_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "relay/pg.h"
#include "tests/relay/store_contract.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay::testing {
namespace {

using qelvo::testing::PgCluster;
using namespace std::chrono_literals;

// A fresh database of the shared cluster for each test.
class PgData final : public StoreData {
 public:
  StoreResult<std::unique_ptr<TestStore>> open(const ContractOptions& o) override {
    PgStore::Options options;
    options.queue_max_age = o.queue_max_age;
    options.now = o.now;
    options.expired = o.expired;
    return TestStoreOf<PgStore>::wrap(PgStore::open(uri_, std::move(options)));
  }

 private:
  std::string uri_ = PgCluster::shared().create_database();
};

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract, ::testing::Values(store_kind<PgData>("postgres")),
                         [](const auto&) { return std::string("postgres"); });

std::unique_ptr<PgStore> open_store(const std::string& uri, PgStore::Options options = {}) {
  auto s = PgStore::open(uri, std::move(options));
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::move(*s) : nullptr;
}

StoreResult<EnqueueStatus> enqueue_on(Store& s, const proto::Envelope& e) {
  return qelvo::testing::enqueue(s, id_of(e), e, 1'000'000);
}

// Tries `f` until it succeeds, for what must come back by itself.
template <class F>
bool eventually(F f, std::chrono::seconds patience = kPatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ------------------------------------------------------------ the libpq layer

// A pipeline is one transaction: a statement the server refuses takes the
// ones before it along, and the failure says which one it was.
TEST(PgPipeline, AStatementThatFailsRollsBackTheWholeBatch) {
  const std::string uri = PgCluster::shared().create_database();
  PgCluster::shared().exec(uri, "CREATE TABLE t (x bigint PRIMARY KEY)");
  const pg::Prepared insert{"insert", "INSERT INTO t (x) VALUES ($1) RETURNING x", {pg::kInt8}};
  const pg::Prepared* statements[] = {&insert};
  auto db = pg::Connection::open(uri, statements, 5s, pg::Clock::now() + 30s);
  ASSERT_TRUE(db) << db.error().message;
  auto row = [&](std::int64_t x) {
    pg::Params p;
    p.int64(x);
    return pg::Call{&insert, std::move(p)};
  };

  const std::vector<pg::Call> clash = {row(1), row(2), row(1), row(3)};
  auto failed = db->pipeline(clash, pg::Clock::now() + 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failed_at, 2u);
  EXPECT_EQ(failed.error().error.sqlstate, "23505");
  EXPECT_FALSE(db->broken());
  EXPECT_EQ(PgCluster::shared().exec(uri, "SELECT count(*) FROM t"), "0");

  const std::vector<pg::Call> fine = {row(1), row(2), row(3)};
  auto done = db->pipeline(fine, pg::Clock::now() + 30s);
  ASSERT_TRUE(done) << done.error().error.message;
  ASSERT_EQ(done->size(), 3u);
  EXPECT_EQ((*done)[2].int64(0, 0).value_or(0), 3);
  EXPECT_EQ(PgCluster::shared().exec(uri, "SELECT count(*) FROM t"), "3");
}

// ------------------------------------------------------------ several nodes

// Two nodes taking from one pool at once: every key is handed out exactly
// once, and once the pool is empty both hand out the fallback.
TEST(PgStoreNodes, ConcurrentTakesOnTwoNodesHandEachKeyOutOnce) {
  const std::string uri = PgCluster::shared().create_database();
  auto one = open_store(uri);
  auto two = open_store(uri);
  ASSERT_TRUE(one && two);
  constexpr std::uint32_t kKeys = 120;
  std::vector<proto::OneTimePrekey> keys;
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    proto::OneTimePrekey k{i + 1, {}};
    k.key[0] = static_cast<std::uint8_t>(i);
    k.key[1] = static_cast<std::uint8_t>(i >> 8);
    k.key[31] = 0x5a;
    keys.push_back(k);
  }
  auto b = bundle(7, keys);
  b.fallback_prekey = proto::OneTimePrekey{9999, key(0xfb)};
  ASSERT_EQ(
      qelvo::testing::publish(*one, address(1), b, kAsOwner).value_or(PublishStatus::NeedsLogin),
      PublishStatus::Stored);

  std::mutex mutex;
  std::vector<std::uint32_t> handed;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Store& node = t % 2 == 0 ? static_cast<Store&>(*one) : *two;
      for (int i = 0; i < 20; ++i) {
        auto taken = qelvo::testing::take_bundle(node, address(1));
        if (!taken || !*taken || !(*taken)->one_time_prekey) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mutex);
        handed.push_back((*taken)->one_time_prekey->id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::multiset<std::uint32_t> ids(handed.begin(), handed.end());
  for (std::uint32_t id = 1; id <= kKeys; ++id) EXPECT_EQ(ids.count(id), 1u) << "key " << id;
  EXPECT_EQ(ids.count(9999), handed.size() - kKeys);
}

// Cursors come from one sequence for every node, and a recipient's are
// visible in increasing order: a reader paging by cursor while two nodes
// write to one queue never steps over an envelope committed behind it.
TEST(PgStoreNodes, AReaderPagingByCursorWhileTwoNodesWriteSkipsNothing) {
  const std::string uri = PgCluster::shared().create_database();
  auto one = open_store(uri);
  auto two = open_store(uri);
  ASSERT_TRUE(one && two);
  constexpr std::uint32_t kPerWriter = 150;
  constexpr int kWriters = 8;
  std::atomic<int> writing{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Store& node = w % 2 == 0 ? static_cast<Store&>(*one) : *two;
      for (std::uint32_t i = 0; i < kPerWriter; ++i) {
        auto r = enqueue_on(node, envelope(address(3), static_cast<std::uint32_t>(w) * 1000 + i));
        if (!r || *r != EnqueueStatus::Queued) ++failures;
      }
      --writing;
    });
  }
  std::set<EnvelopeId> seen;
  std::uint64_t since = 0;
  std::uint64_t last_cursor = 0;
  bool ordered = true;
  for (;;) {
    const bool done = writing.load() == 0;
    auto page = two->fetch(address(3), since, 7, SIZE_MAX);
    ASSERT_TRUE(page) << page.error().message;
    for (const Queued& q : *page) {
      ordered = ordered && q.cursor > last_cursor;
      last_cursor = q.cursor;
      seen.insert(id_of(q.envelope));
    }
    if (!page->empty()) since = page->back().cursor;
    if (page->empty() && done) break;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(seen.size(), kWriters * kPerWriter);
}

// Each node hears of what the other accepted, once, and of nothing it
// refused; its own commits it announces itself, once.
TEST(PgStoreNodes, EachNodeHearsWhatTheOtherAccepted) {
  const std::string uri = PgCluster::shared().create_database();
  auto one = open_store(uri);
  auto two = open_store(uri);
  ASSERT_TRUE(one && two);
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<proto::Address> addresses;
    void add(const proto::Address* a) {
      if (a == nullptr) return;
      std::lock_guard lock(mutex);
      addresses.insert(*a);
      changed.notify_all();
    }
    std::size_t count(const proto::Address& a, std::size_t wait_for) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, kPatience, [&] { return addresses.count(a) >= wait_for; });
      return addresses.count(a);
    }
  } by_one, by_two;
  one->listen_accepted([&](const proto::Address* a) { by_one.add(a); });
  two->listen_accepted([&](const proto::Address* a) { by_two.add(a); });

  ASSERT_EQ(enqueue_on(*one, envelope(address(4), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Queued);
  EXPECT_EQ(by_two.count(address(4), 1), 1u);
  ASSERT_EQ(enqueue_on(*two, envelope(address(5), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Queued);
  EXPECT_EQ(by_one.count(address(5), 1), 1u);
  // A duplicate through the other node is not news; a marker envelope
  // after it shows that whatever was coming has come.
  ASSERT_EQ(enqueue_on(*two, envelope(address(4), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Duplicate);
  ASSERT_EQ(enqueue_on(*two, envelope(address(6), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Queued);
  EXPECT_EQ(by_one.count(address(6), 1), 1u);
  EXPECT_EQ(by_one.count(address(4), 0), 1u);
  EXPECT_EQ(by_two.count(address(4), 0), 1u);
  EXPECT_EQ(by_two.count(address(5), 0), 1u);
  one->listen_accepted({});
  two->listen_accepted({});
}

// ------------------------------------------------------------ opening

TEST(PgStoreOpen, RefusesANewerLayoutAnotherProgramsSchemaAndNoDatabase) {
  auto& pg = PgCluster::shared();
  const std::string newer = pg.create_database();
  {
    auto s = open_store(newer);
    ASSERT_TRUE(s);
  }
  pg.exec(newer, "UPDATE qelvo.layout SET version = 99");
  auto refused = PgStore::open(newer);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("schema version 99"), std::string::npos)
      << refused.error().message;

  const std::string foreign = pg.create_database();
  pg.exec(foreign, "CREATE SCHEMA qelvo");
  pg.exec(foreign, "CREATE TABLE qelvo.queue (x int)");
  auto not_ours = PgStore::open(foreign);
  ASSERT_FALSE(not_ours);
  EXPECT_NE(not_ours.error().message.find("not a relay store"), std::string::npos)
      << not_ours.error().message;

  auto absent = PgStore::open(pg.uri("no_such_database"), {.timeout = 2s});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message.find("password"), std::string::npos);
}

// Nodes starting together on an empty database: one makes the layout, the
// others wait for it and use it.
TEST(PgStoreOpen, NodesStartingTogetherMakeTheLayoutOnce) {
  const std::string uri = PgCluster::shared().create_database();
  std::vector<std::future<StoreResult<std::unique_ptr<PgStore>>>> opening;
  for (int i = 0; i < 4; ++i) {
    opening.push_back(std::async(std::launch::async, [&] { return PgStore::open(uri); }));
  }
  std::vector<std::unique_ptr<PgStore>> nodes;
  for (auto& f : opening) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().message;
    nodes.push_back(std::move(*s));
  }
  ASSERT_EQ(enqueue_on(*nodes[0], envelope(address(1), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Queued);
  auto page = nodes[3]->fetch(address(1), 0, 10, SIZE_MAX);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 1u);
}

// ------------------------------------------------------------ faults

// A short time limit, so that the faults below show quickly.
PgStore::Options impatient() {
  PgStore::Options o;
  o.timeout = 700ms;
  o.queue_timeout = 5s;
  return o;
}

// Paused, the database answers nothing while its connections stay open:
// writes and reads fail within their time limit, none reports success, and
// once it answers again the same store goes on.
TEST(PgStoreFaults, ASilentDatabaseFailsRequestsInTimeAndIsUsedAgainAfter) {
  auto cluster = PgCluster::start();
  const std::string uri = cluster->create_database();
  auto store = open_store(uri, impatient());
  ASSERT_TRUE(store);
  ASSERT_EQ(enqueue_on(*store, envelope(address(1), 1)).value_or(EnqueueStatus::Full),
            EnqueueStatus::Queued);

  cluster->pause();
  auto write =
      std::async(std::launch::async, [&] { return enqueue_on(*store, envelope(address(1), 2)); });
  auto read =
      std::async(std::launch::async, [&] { return store->fetch(address(1), 0, 10, SIZE_MAX); });
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  cluster->resume();
  EXPECT_FALSE(write.get());
  EXPECT_FALSE(read.get());

  EXPECT_TRUE(eventually([&] {
    auto r = enqueue_on(*store, envelope(address(1), 3));
    return r && *r == EnqueueStatus::Queued;
  }));
  // Once one write came through, the database is known to be back: none of
  // the writes and reads after it fails for want of a connection.
  std::vector<std::future<bool>> after;
  for (std::uint32_t i = 0; i < 12; ++i) {
    after.push_back(std::async(std::launch::async, [&, i] {
      auto r = enqueue_on(*store, envelope(address(1), 100 + i));
      auto page = store->fetch(address(1), 0, 10, SIZE_MAX);
      return r && *r == EnqueueStatus::Queued && page.has_value();
    }));
  }
  for (auto& f : after) EXPECT_TRUE(f.get());
}

// A crash of the database: what was reported queued before it is there
// after recovery, nothing is reported queued while it is down, and the
// store reconnects by itself, listening again and telling its waiters to
// look (they may have missed what other nodes committed meanwhile).
TEST(PgStoreFaults, ACrashedDatabaseKeepsEveryAcceptedEnvelopeAndIsReconnected) {
  auto cluster = PgCluster::start();
  const std::string uri = cluster->create_database();
  auto store = open_store(uri, impatient());
  auto other = open_store(uri, impatient());
  ASSERT_TRUE(store && other);
  std::atomic<int> everyone{0};
  std::mutex mutex;
  std::set<proto::Address> heard;
  store->listen_accepted([&](const proto::Address* a) {
    if (a == nullptr) {
      ++everyone;
      return;
    }
    std::lock_guard lock(mutex);
    heard.insert(*a);
  });

  // Writers keep sending while the database dies under them.
  std::atomic<bool> stop{false};
  std::mutex results_mutex;
  std::vector<EnvelopeId> accepted;
  std::atomic<int> refused_while_down{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 0; !stop; ++i) {
        const auto e = envelope(address(2), static_cast<std::uint32_t>(w) * 100000 + i);
        auto r = enqueue_on(*store, e);
        if (r && *r == EnqueueStatus::Queued) {
          std::lock_guard lock(results_mutex);
          accepted.push_back(id_of(e));
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  cluster->kill();
  std::this_thread::sleep_for(500ms);
  {
    auto r = enqueue_on(*store, envelope(address(9), 1));
    EXPECT_FALSE(r) << "reported queued with the database down";
    if (!r) ++refused_while_down;
  }
  cluster->start_again();
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused_while_down, 1);
  ASSERT_FALSE(accepted.empty());

  std::set<EnvelopeId> queued;
  ASSERT_TRUE(eventually([&] {
    queued.clear();
    std::uint64_t since = 0;
    for (;;) {
      auto page = store->fetch(address(2), since, 500, SIZE_MAX);
      if (!page) return false;
      if (page->empty()) return true;
      for (const Queued& q : *page) queued.insert(id_of(q.envelope));
      since = page->back().cursor;
    }
  }));
  for (const EnvelopeId& id : accepted) EXPECT_TRUE(queued.contains(id));

  EXPECT_TRUE(eventually([&] { return everyone.load() > 0; }));
  EXPECT_TRUE(eventually([&] {
    auto r = enqueue_on(*other, envelope(address(7), 1));
    return r && *r == EnqueueStatus::Queued;
  }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.contains(address(7));
  }));
  store->listen_accepted({});
}

// A restart ends every connection the store holds while they sit idle. The
// server says so on each before it goes, so once it is back the store
// notices before using one and no request is lost on a dead connection.
TEST(PgStoreFaults, ConnectionsEndedByARestartAreReplacedBeforeTheyAreUsed) {
  auto cluster = PgCluster::start();
  const std::string uri = cluster->create_database();
  auto store = open_store(uri, impatient());
  ASSERT_TRUE(store);
  std::atomic<int> everyone{0};
  store->listen_accepted([&](const proto::Address* a) {
    if (a == nullptr) ++everyone;
  });
  // Every write and read connection in use at least once.
  std::vector<std::thread> warm;
  for (std::uint32_t t = 0; t < 16; ++t) {
    warm.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 10; ++i) {
        (void)enqueue_on(*store, envelope(address(1), t * 100 + i));
        (void)store->fetch(address(1), 0, 10, SIZE_MAX);
      }
    });
  }
  for (auto& t : warm) t.join();

  cluster->restart();
  // The listener is back: the database answers again.
  ASSERT_TRUE(eventually([&] { return everyone.load() > 0; }));
  for (std::uint32_t i = 0; i < 12; ++i) {
    auto queued = enqueue_on(*store, envelope(address(2), i));
    ASSERT_TRUE(queued) << "write " << i << ": " << queued.error().message;
    EXPECT_EQ(*queued, EnqueueStatus::Queued);
  }
  std::vector<std::future<StoreResult<std::vector<Queued>>>> reads;
  for (int i = 0; i < 12; ++i) {
    reads.push_back(
        std::async(std::launch::async, [&] { return store->fetch(address(2), 0, 100, SIZE_MAX); }));
  }
  for (auto& r : reads) {
    auto page = r.get();
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->size(), 12u);
  }
  store->listen_accepted({});
}

}  // namespace
}  // namespace qelvo::relay::testing
