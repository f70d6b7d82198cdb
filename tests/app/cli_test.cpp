/*
 * Checks how a command line becomes either a parsed command or text plus an exit code. Each test
 * passes its arguments to parse_cli, nearly always through the parse helper, and looks at the
 * outcome: on success p.cli holds the optional database path and a variant naming the subcommand;
 * otherwise p.cli is empty and exit_code, out and err say what to print and where. Help and
 * version leave with 0 and write to out, while usage errors leave with 2 and write to err. No
 * subcommand is run here, so the relay and database names need not exist.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace qelvo::app {
namespace {

// Puts the program name in front, since parse_cli expects the whole argument vector. Callers
// therefore list just what follows "qelvo", and an empty list means the program was started bare.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qelvo");
  return parse_cli(args);
}

TEST(Cli, ParsesEverySubcommandWithItsArguments) {
  {
    auto p = parse({});
    ASSERT_TRUE(p.cli);
    EXPECT_FALSE(p.cli->command);
    EXPECT_FALSE(p.cli->db);
  }
  {
    auto p = parse({"--db", "/tmp/x.db"});
    ASSERT_TRUE(p.cli);
    EXPECT_FALSE(p.cli->command);  // only --db still means the guided program
    EXPECT_EQ(p.cli->db, std::filesystem::path("/tmp/x.db"));
  }
  {
    auto p = parse({"publish", "--relay", "ws://127.0.0.1:9001"});
    ASSERT_TRUE(p.cli);
    // std::get throws if the variant holds another subcommand, so a wrong choice fails the test
    // here even without its own assertion.
    const auto& cmd = std::get<PublishCmd>(*p.cli->command);
    EXPECT_EQ(cmd.relay, "ws://127.0.0.1:9001");
    EXPECT_FALSE(cmd.one_time);  // the default of 20 is the dispatcher's
  }
  // Without --relay the vault's active relay is meant; the dispatcher looks.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"publish"}, {"send", "bob", "hi"}, {"receive"}, {"chat", "q"}}) {
    auto p = parse(args);
    ASSERT_TRUE(p.cli) << args[0] << p.err;
    std::visit(
        [&](const auto& cmd) {
          // std::visit compiles this lambda for every command type, including those without a
          // relay member, so the access has to sit behind a compile-time test. Landing in the else
          // branch at run time means the arguments were parsed as the wrong kind of command.
          if constexpr (requires { cmd.relay; }) {
            EXPECT_EQ(cmd.relay, std::nullopt) << args[0];
          } else {
            ADD_FAILURE() << args[0];
          }
        },
        *p.cli->command);
  }
  {
    auto p = parse({"publish", "--relay", "r", "--one-time", "0"});
    ASSERT_TRUE(p.cli);
    // An explicit 0 must stay distinct from an absent option: here the optional holds 0, while in
    // the plain publish case above it is empty and leaves room for the default.
    EXPECT_EQ(std::get<PublishCmd>(*p.cli->command).one_time, 0u);
  }
  {
    auto p = parse({"contacts", "add", "qelvo1abc", "--name", "Bob Smith", "--db", "v.db"});
    ASSERT_TRUE(p.cli);
    // Contacts has subcommands of its own, so two variants are unpacked: the outer one picks the
    // group, the inner action picks add or list.
    const auto& add = std::get<ContactsAdd>(std::get<ContactsCmd>(*p.cli->command).action);
    EXPECT_EQ(add.address, "qelvo1abc");
    EXPECT_EQ(add.name, "Bob Smith");
    EXPECT_EQ(p.cli->db, std::filesystem::path("v.db"));  // global option after the subcommand
  }
  {
    auto p = parse({"contacts", "list"});
    ASSERT_TRUE(p.cli);
    EXPECT_TRUE(
        std::holds_alternative<ContactsList>(std::get<ContactsCmd>(*p.cli->command).action));
  }
  {
    auto p = parse({"send", "qelvo1x", "  hello  ", "--relay", "wss://r"});
    ASSERT_TRUE(p.cli);
    const auto& s = std::get<SendCmd>(*p.cli->command);
    EXPECT_EQ(s.address, "qelvo1x");
    // The blanks around the message are part of what the user sends, so parsing must not trim
    // them.
    EXPECT_EQ(s.message, "  hello  ");
    EXPECT_EQ(s.relay, "wss://r");
  }
  {
    auto p = parse({"--db", "a.db", "receive", "--relay", "ws://r"});
    ASSERT_TRUE(p.cli);
    EXPECT_EQ(std::get<ReceiveCmd>(*p.cli->command).relay, "ws://r");
    EXPECT_EQ(p.cli->db, std::filesystem::path("a.db"));
  }
  {
    auto p = parse({"chat", "qelvo1y", "--relay", "ws://r"});
    ASSERT_TRUE(p.cli);
    EXPECT_EQ(std::get<ChatCmd>(*p.cli->command).address, "qelvo1y");
  }
  for (const char* name : {"init", "import", "whoami"}) {
    auto p = parse({name});
    ASSERT_TRUE(p.cli) << name;
    EXPECT_TRUE(p.cli->command) << name;
  }
}

TEST(Cli, UsageErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string is found at position 0 of whatever was printed, so those rows demand some
    // output without fixing its wording.
    const char* must_show;  // text expected in the printed output
  };
  const Case cases[] = {
      {{"--help"}, 0, "Qelvo encrypted-messaging CLI client"},
      {{"--help"}, 0, "Without a subcommand, qelvo starts the guided program"},
      {{"publish", "--help"}, 0, "Number of one-time prekeys to publish (default 20)"},
      {{"contacts", "add", "--help"}, 0, "Optional local-only nickname"},
      {{"frobnicate"}, 2, ""},
      {{"publish", "--relay"}, 2, "--relay"},
      {{"publish", "--relay", "r", "--one-time", "-1"}, 2, ""},
      {{"publish", "--relay", "r", "--one-time", "many"}, 2, ""},
      {{"send", "qelvo1x", "--relay", "r"}, 2, "MESSAGE"},
      {{"send", "qelvo1x", "", "--relay", "r"}, 2, "the message is empty"},
      {{"contacts", "add"}, 2, "ADDRESS"},
      {{"contacts"}, 2, "List all stored contacts"},  // bare group: its own help
      {{"-d", "x.db", "whoami"}, 2, ""},              // no short option letters
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_FALSE(p.cli) << joined;
    EXPECT_EQ(p.exit_code, c.status) << joined;
    // The status picks the stream that must carry the text, and the last check of the loop demands
    // that the other stream stays empty, so help can be piped without error text mixed in.
    const std::string& shown = c.status == 0 ? p.out : p.err;
    EXPECT_FALSE(shown.empty()) << joined;
    EXPECT_NE(shown.find(c.must_show), std::string::npos) << joined << "\n" << shown;
    EXPECT_TRUE((c.status == 0 ? p.err : p.out).empty()) << joined;
  }
}

TEST(Cli, VersionIsTheProjectsAndRunsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--db", "x.db", "--version"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.cli);
    EXPECT_EQ(p.exit_code, 0);
    // The expected text is joined from adjacent literals at compile time, so QELVO_VERSION has to
    // be defined as a quoted string.
    EXPECT_EQ(p.out, "qelvo " QELVO_VERSION "\n");
    EXPECT_EQ(p.err, "");
  }
}

TEST(Cli, HelpListsSubcommandsInOrderWithTheirTexts) {
  auto p = parse({"--help"});
  const std::string& h = p.out;
  const char* in_order[] = {"init",     "import", "whoami",  "publish",
                            "contacts", "send",   "receive", "chat"};
  std::size_t at = 0;
  for (const char* name : in_order) {
    // Each search starts where the previous name was found, so a subcommand listed too early is
    // missed and the test fails. The two leading blanks match the indentation of the list and skip
    // mentions inside running text.
    const auto pos = h.find(std::string("  ") + name, at);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << h;
    at = pos;
  }
  EXPECT_NE(h.find("Path to the vault database. Defaults to `~/.qelvo/qelvo.db`"),
            std::string::npos);
  EXPECT_NE(h.find("PATH"), std::string::npos);
  EXPECT_NE(h.find("Fetch, decrypt, and authenticate queued messages from a relay"),
            std::string::npos);
}

}  // namespace
}  // namespace qelvo::app

namespace qelvo::app {
namespace {

TEST(Cli, ArgumentsThatAreNotTextAreAUsageError) {
  // The number in the message counts the program name as argument 0: contacts is 1, add 2, the
  // address 3, --name 4 and the bad value 5. The byte 0xFF can't occur anywhere in UTF-8.
  auto p = parse_cli({"qelvo", "contacts", "add", "qelvo1x", "--name", "bad\xFF"});
  EXPECT_FALSE(p.cli);
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_NE(p.err.find("argument 5 is not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace qelvo::app
