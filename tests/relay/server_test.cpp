// The WebSocket side of the relay, run in-process against an in-memory
// store: limits, timeouts and a graceful stop. Hostile input is tested
// against the built program (tests/e2e).
#include "relay/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/sqlite_store.h"
#include "tests/relay/gated_store.h"
#include "tests/relay/memory_store.h"
#include "tests/relay/test_server.h"
#include "tests/relay/write_lock.h"
#include "tests/support/fs.h"
#include "tests/support/relay_kit.h"
#include "tests/support/ws_client.h"

namespace qelvo::relay {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using proto::ClientPacket;
using proto::RelayPacket;
using qelvo::testing::TestIdentity;
using qelvo::testing::WsClient;
using testing::GatedStore;

constexpr int kCloseGoingAway = 1001;

const TestIdentity& recipient() {
  static const TestIdentity r;
  return r;
}

// Distinct envelopes solved once for the whole program: the proof is the slow part.
const proto::Envelope& solved(std::size_t which = 0) {
  static const std::vector<proto::Envelope> all =
      qelvo::testing::solved_envelopes(recipient().address(), 4, "m");
  return all.at(which % all.size());
}

std::vector<std::uint8_t> send_request(std::size_t which) {
  return *proto::to_cbor(ClientPacket{cp::Send{solved(which)}});
}

bool is_ack(const WsClient::Incoming& in) {
  if (!in.is_message()) return false;
  auto packet = proto::from_cbor<RelayPacket>(in.bytes);
  return packet && std::holds_alternative<rp::Ack>(*packet);
}

// Polls (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::unique_ptr<WsClient> connect(const Server& s) {
  auto c = WsClient::connect(s.port());
  if (!c) ADD_FAILURE() << c.error();
  return c ? std::move(*c) : nullptr;
}

// A request any fresh connection can make and that needs a live server.
void expect_served(WsClient& client) {
  TestIdentity nobody;
  auto reply = client.call(cp::FetchPrekeys{nobody.address(), {}});
  ASSERT_TRUE(reply) << reply.error();
  const auto* e = std::get_if<rp::Error>(&*reply);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, proto::ErrorCode::NoPrekeys);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Config c) {
    server_.emplace(std::move(c), store_);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
  }
  Server& server() { return *server_; }

  testing::MemoryStore store_;
  std::optional<Server> server_;
};

TEST_F(ServerTest, SilentClientsAreDisconnected) {
  auto c = test_config();
  c.idle_timeout = std::chrono::milliseconds(300);
  c.handshake_timeout = std::chrono::milliseconds(300);
  start(c);

  auto idle = connect(server());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->read().is_message());

  // A TCP connection that never starts the WebSocket handshake.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server().port());
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);  // bounded: the server should close long before
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // end of stream: closed by the server
  ::close(fd);
}

TEST_F(ServerTest, ConnectionsOverTheCapsAreRefused) {
  struct Case {
    const char* name;
    std::size_t total, per_source;
  };
  for (const auto& k : {Case{"per source", 100, 2}, Case{"in total", 2, 100}}) {
    SCOPED_TRACE(k.name);
    server_.reset();
    auto c = test_config();
    c.max_connections = k.total;
    c.max_connections_per_source = k.per_source;
    start(c);
    auto a = connect(server());
    auto b = connect(server());
    ASSERT_TRUE(a && b);
    expect_served(*a);
    expect_served(*b);
    EXPECT_FALSE(WsClient::connect(server().port()));

    // A freed place is given again (the server notices the close a moment later).
    a->drop();
    std::unique_ptr<WsClient> again;
    for (int i = 0; i < 200 && !again; ++i) {
      if (auto r = WsClient::connect(server().port())) {
        again = std::move(*r);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(again);
    expect_served(*again);
  }
}

TEST(ServerStopTest, StopFinishesTheRequestInFlightAndClosesIdleConnections) {
  GatedStore store;
  Server server(test_config(), store);
  ASSERT_TRUE(server.start());
  auto busy = WsClient::connect(server.port());
  auto idle = WsClient::connect(server.port());
  ASSERT_TRUE(busy && idle);
  ASSERT_TRUE((*busy)->send_binary(*proto::to_cbor(ClientPacket{cp::Send{solved()}})));
  ASSERT_TRUE(store.wait_held(1));

  server.stop();
  EXPECT_FALSE((*idle)->read().is_message());
  EXPECT_FALSE(WsClient::connect(server.port()));
  store.release();

  auto reply = (*busy)->read();
  ASSERT_TRUE(reply.is_message()) << reply.error;
  auto packet = proto::from_cbor<RelayPacket>(reply.bytes);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(std::holds_alternative<rp::Ack>(*packet));
  // Then the connection ends. Whether with going-away or a plain close
  // depends on which the connection meets first: the stop (its request still
  // running: going-away once it is answered) or the Ack's write (then it is
  // idle when the stop reaches it, and idle connections are simply closed).
  const auto closing = (*busy)->read();
  EXPECT_FALSE(closing.is_message());
  if (closing.close_code) {
    EXPECT_EQ(*closing.close_code, kCloseGoingAway);
  }
  server.wait();
  EXPECT_EQ(store.inner.queued(solved().recipient), 1u);
}

// Connections over the disk-backed store, whose writes the test can hold
// back by holding the file's write lock.
class DurableServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteStore::open(db());
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto c = test_config();
    // One pool thread: a write waiting for its commit must hold none.
    c.store_threads = 1;
    server_.emplace(c, *store_);
    ASSERT_TRUE(server_->start());
  }

  std::filesystem::path db() const { return dir_ / "relay.db"; }

  // Connects `n` clients and has each send one envelope; called while the
  // test holds the write lock, it returns once every write has reached the
  // store and none has been committed.
  std::vector<std::unique_ptr<WsClient>> send_while_held(std::size_t n) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(connect(*server_));
      if (!clients.back()) return {};
      EXPECT_TRUE(clients.back()->send_binary(send_request(i)));
    }
    EXPECT_TRUE(eventually([&] { return store_->stats().writes_submitted == n; }))
        << store_->stats().writes_submitted << " of " << n << " writes reached the store";
    EXPECT_EQ(store_->stats().batches_committed, 0u);
    return clients;
  }

  qelvo::testing::TempDir dir_;
  std::unique_ptr<SqliteStore> store_;
  std::optional<Server> server_;
};

TEST_F(DurableServerTest, WritesFromManyConnectionsShareOneCommit) {
  constexpr std::size_t kConnections = 24;
  std::vector<std::unique_ptr<WsClient>> clients;
  {
    testing::WriteLock lock(db());
    clients = send_while_held(kConnections);
    ASSERT_EQ(clients.size(), kConnections);
  }
  for (auto& c : clients) EXPECT_TRUE(is_ack(c->read()));
  const auto stats = store_->stats();
  EXPECT_EQ(stats.writes_committed, kConnections);
  EXPECT_LE(stats.batches_committed, 2u) << "the writes were committed one by one";
  auto queued = store_->fetch(recipient().address(), 0, 100, SIZE_MAX);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 4u);  // four distinct envelopes, sent again as duplicates
}

TEST_F(DurableServerTest, StopAnswersTheWritesStillQueuedBeforeItCloses) {
  constexpr std::size_t kConnections = 8;
  std::vector<std::unique_ptr<WsClient>> clients;
  {
    testing::WriteLock lock(db());
    clients = send_while_held(kConnections);
    ASSERT_EQ(clients.size(), kConnections);
    server_->stop();
  }
  for (auto& c : clients) {
    EXPECT_TRUE(is_ack(c->read()));
    EXPECT_EQ(c->read().close_code, kCloseGoingAway);
  }
  server_->wait();
  store_->close();
  auto reopened = SqliteStore::open(db());
  ASSERT_TRUE(reopened);
  auto queued = (*reopened)->fetch(recipient().address(), 0, 100, SIZE_MAX);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 4u);
}

TEST(ServerStoreFailureTest, AFailedBatchEndsExactlyItsOwnRequests) {
  GatedStore store;
  Server server(test_config(), store);
  ASSERT_TRUE(server.start());
  auto a = WsClient::connect(server.port());
  auto b = WsClient::connect(server.port());
  auto c = WsClient::connect(server.port());
  ASSERT_TRUE(a && b && c);

  ASSERT_TRUE((*a)->send_binary(send_request(0)));
  ASSERT_TRUE((*b)->send_binary(send_request(1)));
  ASSERT_TRUE(store.wait_held(2));
  store.release(/*fail=*/true);
  // Nothing was promised: no reply that could claim otherwise, and the
  // connection ends.
  EXPECT_FALSE((*a)->read().is_message());
  EXPECT_FALSE((*b)->read().is_message());

  ASSERT_TRUE((*c)->send_binary(send_request(2)));
  ASSERT_TRUE(store.wait_held(1));
  store.release();
  EXPECT_TRUE(is_ack((*c)->read()));
  expect_served(**c);
  EXPECT_EQ(store.inner.queued(recipient().address()), 1u);
}

}  // namespace
}  // namespace qelvo::relay
