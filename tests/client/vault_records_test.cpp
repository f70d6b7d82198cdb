// The records kept in an open vault: identity, device, sessions, contacts,
// messages and the relay list, with damaged cells and wrong-sized values.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/vault.h"
#include "core/device.h"
#include "core/identity.h"
#include "tests/client/temp_dir.h"

namespace qelvo::client {
namespace {

using Kind = CliError::Kind;

// The unnamed namespace keeps this helper apart from the one of the same name in
// vault_file_test.cpp.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Repeats one byte over the whole address, so different fills give different peers that are easy
// to tell apart. No key stands behind such an address, which is enough for records that are merely
// stored and looked up.
proto::Address address_of(std::uint8_t fill) {
  proto::Address a;
  a.bytes.fill(fill);
  return a;
}

class VaultRecordsTest : public ::testing::Test {
 protected:
  // The order matters: create makes the file that the second connection then opens as Existing. If
  // an ASSERT fails in here, GoogleTest skips the test body, so vault() and sql() are not reached
  // with an empty optional.
  void SetUp() override {
    auto v = Vault::create(dir_ / "v.db", "pw");
    ASSERT_TRUE(v) << v.error().message();
    vault_.emplace(std::move(*v));
    // The rows as stored, seen and changed beside the vault's own connection.
    auto conn = db::Connection::open(dir_ / "v.db", db::OpenMode::Existing, 1000);
    ASSERT_TRUE(conn);
    raw_.emplace(std::move(*conn));
  }
  Vault& vault() { return *vault_; }
  // A failing ASSERT leaves this helper alone; the calling test carries on after it.
  void sql(const char* text) { ASSERT_TRUE(raw_->exec(text)) << text; }
  // The table name is pasted into the text because SQL cannot bind a table name as a parameter.
  // EXPECT is used since ASSERT needs a function that returns void.
  std::int64_t count(const char* table) {
    auto stmt = raw_->prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->column_int64(0);
  }

  // Declared first and therefore destroyed last: both connections below are closed before the
  // directory is removed.
  testing::TempDir dir_;
  std::optional<Vault> vault_;
  std::optional<db::Connection> raw_;
};

TEST_F(VaultRecordsTest, MissingRowsAreNoVault) {
  auto identity = vault().load_identity();
  auto address = vault().load_address();
  auto device = vault().load_device();
  // The three results carry different value types, so the loop runs over pointers to the error
  // type they share.
  for (const CliError* e : {&identity.error(), &address.error(), &device.error()}) {
    EXPECT_EQ(e->kind(), Kind::NoVault);
  }
}

TEST_F(VaultRecordsTest, IdentityIsReplacedAndRederived) {
  auto first = core::Identity::generate(false);
  auto second = core::Identity::generate(true);
  ASSERT_TRUE(vault().store_identity(first.identity.address(), first.mnemonic.view(), 10));
  ASSERT_TRUE(vault().store_identity(second.identity.address(), second.mnemonic.view(), 20));
  EXPECT_EQ(count("identity"), 1);
  auto loaded = vault().load_identity();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // store_identity was given an address and a phrase but no key, so the public key is derived
  // again from the stored phrase on loading.
  EXPECT_EQ(loaded->public_key(), second.identity.public_key());
  EXPECT_EQ(*vault().load_address(), second.identity.address());

  // What the stored mnemonic can turn into when the cell is not what was written.
  struct Case {
    const char* name;
    std::string mnemonic;
    // Null when the phrase itself is the problem. Such a phrase goes through the normal store
    // call, so its cell decrypts well and the failure comes from reading the text.
    const char* damage;
    Kind kind;
  };
  // The kinds follow the stages of a load: Decrypt for a cell that was altered, Corrupt for
  // decrypted bytes that are not UTF-8, Identity for text that is no phrase. The SQL changes byte
  // 21, since substr counts from 1, and keeps the length.
  const Case cases[] = {
      {"not UTF-8", "abandon \xFF", nullptr, Kind::Corrupt},
      {"not a phrase", "just some words", nullptr, Kind::Identity},
      {"damaged cell", std::string(second.mnemonic.view()),
       // The replacement byte always differs from the one it replaces.
       "UPDATE identity SET identity_priv_enc = CAST(substr(identity_priv_enc, 1, 20) || "
       "CASE WHEN substr(identity_priv_enc, 21, 1) = x'00' THEN x'01' ELSE x'00' END || "
       "substr(identity_priv_enc, 22) AS BLOB)",
       Kind::Decrypt},
  };
  for (const auto& c : cases) {
    // Storing replaces the row, so each case begins with a whole cell that holds its own phrase.
    ASSERT_TRUE(vault().store_identity(second.identity.address(), c.mnemonic, 30));
    if (c.damage != nullptr) sql(c.damage);
    auto bad = vault().load_identity();
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().kind(), c.kind) << c.name;
  }
  // This reads the row the last case left behind, so "damaged cell" has to stay at the end of the
  // table.
  EXPECT_EQ(vault().load_identity().error().message(),
            "vault cell could not be decrypted (corrupt or tampered store)");
}

TEST_F(VaultRecordsTest, DeviceRoundTripsAndGarbageIsACoreError) {
  const core::Device device = core::Device::create();
  auto pickle = device.to_pickle_bytes();
  ASSERT_TRUE(pickle);
  ASSERT_TRUE(vault().store_device(pickle->bytes()));
  auto loaded = vault().load_device();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->curve25519_key(), device.curve25519_key());

  // store_device does not look into the bytes, so garbage is accepted and encrypted like a real
  // pickle. Loading decrypts it and then fails when the device is rebuilt, hence Core and not
  // Decrypt.
  ASSERT_TRUE(vault().store_device(bytes("not a device")));
  EXPECT_EQ(count("device"), 1);
  auto bad = vault().load_device();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Core);
}

TEST_F(VaultRecordsTest, SessionsOnePerPeerWithTheirCurveKey) {
  auto alice = core::Identity::generate(false);
  auto bob = core::Identity::generate(false);
  const core::Device alice_device = core::Device::create();
  core::Device bob_device = core::Device::create();
  const auto bundle = bob_device.publish_bundle(bob.identity, 2);
  const auto bob_addr = bob.identity.address();
  const auto bob_curve = bob_device.curve25519_key();

  auto first = alice_device.establish_outbound(bundle, alice.identity.address(), bytes("hi"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(vault().store_session(bob_addr, first->first, bob_curve, 1));
  // A second session from the same bundle for the same peer. Storing it replaces the first, and
  // the session id checked below tells which of the two is in the row.
  auto second = alice_device.establish_outbound(bundle, alice.identity.address(), bytes("hi"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(vault().store_session(bob_addr, second->first, bob_curve, 2));
  EXPECT_EQ(count("sessions"), 1);

  auto loaded = vault().load_session(bob_addr);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no row" : loaded.error().message());
  EXPECT_EQ((*loaded)->first.session_id(), second->first.session_id());
  EXPECT_EQ((*loaded)->second, bob_curve);
  // An unknown peer is a success with an empty value, unlike a missing identity or device, which
  // is a NoVault error.
  EXPECT_FALSE(*vault().load_session(address_of(1)));

  auto blobs = vault().all_sessions();
  ASSERT_TRUE(blobs);
  ASSERT_EQ(blobs->size(), 1u);
  EXPECT_EQ((*blobs)[0].peer, bob_addr);
  EXPECT_EQ((*blobs)[0].peer_curve, bob_curve);
  // all_sessions hands back pickle bytes where load_session gives a rebuilt session, so the id can
  // be compared only after unpickling.
  EXPECT_EQ(core::Session::from_pickle_bytes((*blobs)[0].pickle.bytes())->session_id(),
            second->first.session_id());

  struct Case {
    const char* damage;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"UPDATE sessions SET peer_curve = zeroblob(31)", Kind::Corrupt,
       "corrupt vault data: stored peer curve is not 32 bytes"},
      {"UPDATE sessions SET session_pickle_enc = zeroblob(60)", Kind::Decrypt, nullptr},
  };
  for (const auto& c : cases) {
    // Writes the whole row anew, which removes the damage of the previous case before the next one
    // is applied.
    ASSERT_TRUE(vault().store_session(bob_addr, second->first, bob_curve, 3));
    sql(c.damage);
    auto one = vault().load_session(bob_addr);
    // One bad row fails the complete listing with the same kind as the single lookup; it is not
    // skipped.
    auto all = vault().all_sessions();
    ASSERT_FALSE(one) << c.damage;
    ASSERT_FALSE(all) << c.damage;
    EXPECT_EQ(one.error().kind(), c.kind);
    EXPECT_EQ(all.error().kind(), c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(one.error().message(), c.text);
    }
  }
  // Only the listing is checked, because load_session finds its row by address and would not match
  // 33 bytes. The row still has the broken pickle of the last case, so the address length is
  // reported ahead of the decryption failure.
  sql("UPDATE sessions SET peer_address = zeroblob(33)");
  EXPECT_EQ(vault().all_sessions().error().message(),
            "corrupt vault data: stored address is not 32 bytes");
}

TEST_F(VaultRecordsTest, ContactsKeepFirstSightingAndInsertionOrder) {
  // Inserted by hand because ensure_contact takes no nickname.
  sql("INSERT INTO contacts (address, nickname, added_at) VALUES (zeroblob(32), 'Zero', 50)");
  // This address already has a row, so the later time 99 is ignored and the nickname and the time
  // 50 remain, as the checks below show.
  ASSERT_TRUE(vault().ensure_contact(proto::Address{}, 99));
  ASSERT_TRUE(vault().ensure_contact(address_of(3), 70));
  ASSERT_TRUE(vault().ensure_contact(address_of(2), 70));
  ASSERT_TRUE(vault().ensure_contact(address_of(1), 60));

  auto contacts = vault().list_contacts();
  ASSERT_TRUE(contacts);
  // Rows come back by added_at and, when that is equal, in insertion order: 50, 60, then the two
  // at 70. Address 3 was added before address 2 and so precedes it, which sorting by address would
  // reverse.
  ASSERT_EQ(contacts->size(), 4u);
  EXPECT_EQ((*contacts)[0].address, proto::Address{});
  EXPECT_EQ((*contacts)[0].nickname, "Zero");
  EXPECT_EQ((*contacts)[0].added_at, 50);
  EXPECT_EQ((*contacts)[1].address, address_of(1));
  EXPECT_FALSE((*contacts)[1].nickname);
  EXPECT_EQ((*contacts)[2].address, address_of(3));
  EXPECT_EQ((*contacts)[3].address, address_of(2));

  sql("UPDATE contacts SET address = x'01' WHERE added_at = 60");
  EXPECT_EQ(vault().list_contacts().error().message(),
            "corrupt vault data: stored address is not 32 bytes");
}

// The friend list reads each peer's newest message and unread count without
// the whole history; a stranger's first message opens a request, and
// removing the contact ends it.
TEST_F(VaultRecordsTest, SummariesRequestsAndUnreadMarks) {
  const auto a = address_of(1);
  const auto b = address_of(2);
  std::vector<std::int64_t> ids;
  for (const auto& [peer, dir, body] :
       {std::tuple{a, Direction::Incoming, "a1"}, std::tuple{b, Direction::Incoming, "b1"},
        std::tuple{a, Direction::Outgoing, "a2"}, std::tuple{b, Direction::Incoming, "b2"}}) {
    // The time grows with the number of ids collected so far, so a1, b1, a2 and b2 get 100 to 103.
    // That is where the 102 expected for a2 comes from.
    auto id = vault().record_message(peer, dir, bytes(body), 100 + static_cast<int>(ids.size()),
                                     std::nullopt, MessageStatus::Sent);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Written by an older version: none of the friend list's tables yet.
  sql("DROP TABLE requests; DROP TABLE unread");
  auto old = vault().peer_summaries();
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->size(), 2u);
  EXPECT_TRUE(*vault().list_requests() == std::vector<proto::Address>{});
  // With the tables gone there is nothing to clear, and that counts as success. The two reads
  // above likewise give results without error.
  EXPECT_TRUE(vault().clear_unread(a));
  {
    auto lock = vault().lock_for_writing();  // brings the tables back
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->commit());
  }

  // The repeated id counts once. Peer a gets one unread message from ids[0] and peer b two from
  // ids[1] and ids[3]; ids[2] is the outgoing a2 and is not marked.
  ASSERT_TRUE(vault().add_unread(std::vector<std::int64_t>{ids[0], ids[1], ids[3], ids[3]}));
  auto first = vault().ensure_contact(b, 7);
  ASSERT_TRUE(first);
  // ensure_contact answers true when it added the row and false when the contact was there
  // already, so a caller can tell a first sighting from a repeat.
  EXPECT_TRUE(*first);
  auto again = vault().ensure_contact(b, 8);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(vault().add_request(b, 7));
  EXPECT_EQ(*vault().list_requests(), std::vector<proto::Address>{b});

  auto summaries = vault().peer_summaries();
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 2u);
  // The peers are told apart by address and not by position, so the test does not fix an order for
  // the summaries.
  for (const auto& s : *summaries) {
    ASSERT_TRUE(s.last);
    if (s.peer == a) {
      EXPECT_EQ(s.unread, 1u);
      EXPECT_EQ(s.last->body, bytes("a2"));
      EXPECT_EQ(s.last->direction, Direction::Outgoing);
      EXPECT_EQ(s.last->sent_at, 102);
    } else {
      EXPECT_EQ(s.unread, 2u);
      EXPECT_EQ(s.last->body, bytes("b2"));
    }
  }

  ASSERT_TRUE(vault().clear_unread(b));
  ASSERT_TRUE(vault().remove_contact(b));
  EXPECT_TRUE(vault().list_requests()->empty());
  // Empty because b was the one contact: recording messages from a did not make a contact of it.
  EXPECT_TRUE(vault().list_contacts()->empty());
  summaries = vault().peer_summaries();
  ASSERT_TRUE(summaries);
  // Clearing b leaves the mark on a in place. Both peers still have a summary, since their
  // messages are kept.
  for (const auto& s : *summaries) EXPECT_EQ(s.unread, s.peer == a ? 1u : 0u);
  // The history outlives the contact.
  EXPECT_EQ(vault().messages_for(b)->size(), 2u);
}

TEST_F(VaultRecordsTest, MessagesComeBackInRecordedOrder) {
  const auto peer = address_of(7);
  proto::EnvelopeId id;
  id.fill(0xEE);
  const std::int64_t before_epoch = -86400;  // times are signed: a clock set before 1970
  ASSERT_TRUE(vault().record_message(peer, Direction::Outgoing, bytes("late"), 300, id,
                                     MessageStatus::Sent));
  ASSERT_TRUE(vault().record_message(peer, Direction::Incoming, bytes("early"), before_epoch,
                                     std::nullopt, MessageStatus::Received));
  ASSERT_TRUE(vault().record_message(address_of(8), Direction::Incoming, bytes("other"), 200,
                                     std::nullopt, MessageStatus::Received));
  ASSERT_TRUE(vault().record_message(peer, Direction::Incoming, {}, 200, std::nullopt,
                                     MessageStatus::Received));

  auto messages = vault().messages_for(peer);
  ASSERT_TRUE(messages);
  // The peer's messages were recorded with times 300, -86400 and 200 and return in that order.
  // Sorting by time would put "early" first and "late" last. The message of address 8 is left out.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].body, bytes("late"));
  EXPECT_EQ((*messages)[0].envelope_id, id);
  EXPECT_EQ((*messages)[0].status, MessageStatus::Sent);
  EXPECT_EQ((*messages)[0].direction, Direction::Outgoing);
  EXPECT_EQ((*messages)[1].body, bytes("early"));
  EXPECT_EQ((*messages)[1].sent_at, before_epoch);
  EXPECT_EQ((*messages)[1].direction, Direction::Incoming);
  EXPECT_EQ((*messages)[1].status, MessageStatus::Received);
  EXPECT_FALSE((*messages)[1].envelope_id);
  // An empty body is still a message: it takes its place in the list and decrypts to no bytes.
  EXPECT_TRUE((*messages)[2].body.empty());
  EXPECT_TRUE(vault().messages_for(address_of(9))->empty());

  // The enum values are the stored integers other versions read.
  auto stmt = raw_->prepare("SELECT direction, status, sent_at FROM messages WHERE sent_at < 0");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->column_int64(0), 1);
  EXPECT_EQ(*stmt->column_int64(1), 2);
  EXPECT_EQ(*stmt->column_int64(2), before_epoch);
}

// A stored row that no longer fits the typed record is reported as damage and
// ends the whole query.
TEST_F(VaultRecordsTest, MessageRowsThatDoNotFitTheRecordAreCorrupt) {
  const auto peer = address_of(7);
  struct Case {
    const char* damage;
    std::string error;
  };
  // The first case alters the leading byte of the encrypted body and keeps its length. The others
  // leave the body readable and put a value outside the known set, or one byte short of 32, into a
  // plain column.
  const Case cases[] = {
      {"UPDATE messages SET body_enc = CAST("
       "CASE WHEN substr(body_enc, 1, 1) = x'00' THEN x'01' ELSE x'00' END || "
       "substr(body_enc, 2) AS BLOB)",
       "vault cell could not be decrypted (corrupt or tampered store)"},
      {"UPDATE messages SET direction = 2",
       "corrupt vault data: stored message direction is unknown"},
      {"UPDATE messages SET status = 0", "corrupt vault data: stored message status is unknown"},
      {"UPDATE messages SET envelope_id = zeroblob(31)",
       "corrupt vault data: stored envelope id is not 32 bytes"},
  };
  for (const auto& c : cases) {
    // record_message appends, so without this the damaged row of the previous case would remain,
    // and the WHERE below would match two rows.
    sql("DELETE FROM messages");
    ASSERT_TRUE(vault().record_message(peer, Direction::Incoming, bytes("fine"), 1, std::nullopt,
                                       MessageStatus::Received));
    ASSERT_TRUE(vault().record_message(peer, Direction::Outgoing, bytes("hit"), 2,
                                       proto::EnvelopeId{}, MessageStatus::Sent));
    // Limits the damage to the second message. The one at time 1 stays intact, yet messages_for
    // returns the error and no partial list.
    sql((std::string(c.damage) + " WHERE sent_at = 2").c_str());
    auto messages = vault().messages_for(peer);
    ASSERT_FALSE(messages) << c.damage;
    EXPECT_EQ(messages.error().message(), c.error);
  }
}

TEST_F(VaultRecordsTest, RelayListReadsBothSettingsAndWritesTrimmedLines) {
  struct Case {
    const char* name;
    // nullopt means the row is absent, which differs from a row with nothing in it. The presence
    // of "relay_urls" decides whether "relay_url" is looked at, not whether it yields a relay.
    std::optional<std::string> list;    // "relay_urls"
    std::optional<std::string> single;  // "relay_url"
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"list with blanks and CRLF",
       "  wss://a.example \r\n\r\n\twss://b.example\n",
       std::nullopt,
       {"wss://a.example", "wss://b.example"}},
      {"empty list hides the older setting", "", "wss://old.example", {}},
      {"older setting only", std::nullopt, " wss://old.example\n", {"wss://old.example"}},
      {"blank older setting", std::nullopt, " \t", {}},
      {"neither", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // meta_set writes just the key it is given, so a row from the previous case would stay and
    // could hide the setting under test.
    sql("DELETE FROM meta WHERE k IN ('relay_urls', 'relay_url')");
    if (c.list) {
      ASSERT_TRUE(vault().meta_set("relay_urls", bytes(*c.list)));
    }
    if (c.single) {
      ASSERT_TRUE(vault().meta_set("relay_url", bytes(*c.single)));
    }
    auto urls = vault().get_relay_urls();
    ASSERT_TRUE(urls) << c.name;
    EXPECT_EQ(*urls, c.want) << c.name;
  }

  for (const char* key : {"relay_urls", "relay_url"}) {
    // Both rows go, because a leftover "relay_urls" would be read in place of "relay_url" in the
    // second pass.
    sql("DELETE FROM meta WHERE k IN ('relay_urls', 'relay_url')");
    // C3 opens a two-byte UTF-8 sequence and must be followed by a byte from 80 to BF; 28 is not
    // one. The error names the key that was actually read.
    ASSERT_TRUE(vault().meta_set(key, std::vector<std::uint8_t>{'w', 0xC3, 0x28}));
    EXPECT_EQ(vault().get_relay_urls().error().message(),
              std::string("corrupt vault data: ") + key + " is not valid UTF-8");
  }

  sql("DELETE FROM meta WHERE k IN ('relay_urls', 'relay_url')");
  ASSERT_TRUE(vault().meta_set("relay_url", bytes("wss://old.example")));
  const std::vector<std::string> urls = {" wss://x.example ", "", "  ", "wss://y.example"};
  ASSERT_TRUE(vault().set_relay_urls(urls));
  // Four entries become two lines: the blank ones are dropped, the rest trimmed and joined by one
  // newline, with none at the end.
  EXPECT_EQ(**vault().meta_get("relay_urls"), bytes("wss://x.example\nwss://y.example"));
  EXPECT_EQ(**vault().meta_get("relay_url"), bytes("wss://old.example"));
  ASSERT_TRUE(vault().set_relay_urls({}));
  EXPECT_EQ(**vault().meta_get("relay_urls"), bytes(""));
  // The row written for an empty list stays, so the older "relay_url", which set_relay_urls does
  // not touch, does not come back into use.
  EXPECT_TRUE(vault().get_relay_urls()->empty());
  ASSERT_TRUE(vault().set_relay_urls(std::vector<std::string>{" wss://z.example"}));
  EXPECT_EQ(*vault().get_relay_urls(), std::vector<std::string>{"wss://z.example"});
}

TEST(NonEmptyLinesTest, SplitsTrimsAndDropsBlanks) {
  struct Case {
    std::string_view in;
    std::vector<std::string> out;
  };
  // Lines end at "\n", and a "\r" before it goes away as trailing white space, so "a\r\n" gives
  // "a". The last line needs no newline to count, and the space inside "x y" is kept because
  // trimming works at the ends.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n\r\n \n", {}},
      {"one", {"one"}},
      {"a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"\xE3\x80\x80 x y \xC2\xA0\n", {"x y"}},  // ideographic and no-break spaces trimmed
      {"a\rb", {"a\rb"}},                        // a lone CR is not a line break
  };
  for (const auto& c : cases) EXPECT_EQ(non_empty_lines(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qelvo::client
