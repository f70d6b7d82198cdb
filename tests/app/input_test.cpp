/*
 * Exercises how passphrases, mnemonics and plain lines are taken from the environment, a
 * descriptor or a prompt. The passphrase cases feed queued answers through an injected reader,
 * while the others drive the descriptor functions with pipes, device files and a pseudo-terminal.
 * A QELVO_* variable takes precedence over input, so a test that calls a function consulting one
 * sets its state with ScopedEnv first.
 */
#include "app/input.h"

#include "tests/support/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

namespace qelvo::app {
namespace {

using qelvo::testing::ScopedEnv;

// A terminal stand-in that hands out prepared answers and records prompts.
struct FakeTerminal {
  std::deque<client::Result<base::Secret>> answers;
  std::vector<std::string> prompts;
  // The returned callable captures this, so the FakeTerminal must stay in place and outlive it.
  HiddenReader reader() {
    return [this](std::string_view prompt) -> client::Result<base::Secret> {
      prompts.emplace_back(prompt);
      // front() needs a non-empty deque: a test has to queue one answer for each prompt it
      // expects.
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
};

client::Result<base::Secret> typed(const char* text) {
  return base::Secret::from_text(text);
}
client::Result<base::Secret> broken() {
  return std::unexpected(client::CliError(std::make_error_code(std::errc::io_error)));
}

TEST(Input, EnvironmentWinsAndIsTakenUntrimmedAndLossy) {
  FakeTerminal tty;
  {
    ScopedEnv env("QELVO_PASSPHRASE", "");
    auto p = new_passphrase_with(tty.reader());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());  // set-but-empty is a passphrase, not a prompt
  }
  {
    // 0xFF can never occur in valid UTF-8, so it comes back as U+FFFD, encoded EF BF BD, while the
    // spaces around it stay.
    ScopedEnv env("QELVO_PASSPHRASE", " spaced\xFF ");
    auto p = read_passphrase_with("Passphrase: ", tty.reader());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->view(), " spaced\xEF\xBF\xBD ");
  }
  EXPECT_TRUE(tty.prompts.empty());
}

TEST(Input, NewPassphraseAsksTwiceAndComparesExactly) {
  ScopedEnv env("QELVO_PASSPHRASE", std::nullopt);
  FakeTerminal same;
  same.answers.push_back(typed("hunter2"));
  same.answers.push_back(typed("hunter2"));
  auto ok = new_passphrase_with(same.reader());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->view(), "hunter2");
  EXPECT_EQ(same.prompts,
            (std::vector<std::string>{"Choose a passphrase: ", "Confirm passphrase: "}));

  FakeTerminal differ;
  differ.answers.push_back(typed("hunter2"));
  // Only the trailing space differs, so a comparison that trimmed its input would wrongly accept
  // this pair.
  differ.answers.push_back(typed("hunter2 "));
  auto mismatch = new_passphrase_with(differ.reader());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "passphrases did not match");

  // Pass 0 fails on the first entry, so the confirmation is never asked and one prompt is
  // recorded. Pass 1 accepts "x" and fails on the confirmation, after two prompts.
  for (int failing = 0; failing < 2; ++failing) {
    FakeTerminal t;
    t.answers.push_back(failing == 0 ? broken() : typed("x"));
    t.answers.push_back(broken());
    auto r = new_passphrase_with(t.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), client::CliError::Kind::Io);
    EXPECT_EQ(t.prompts.size(), failing == 0 ? 1u : 2u);
  }
}

TEST(Input, MnemonicComesFromOneLineOfInputWithItsLineEnd) {
  ScopedEnv env("QELVO_MNEMONIC", std::nullopt);
  struct Case {
    std::string fed;
    std::string expected;
  };
  const Case cases[] = {
      {"abandon ability\nsecond line\n", "abandon ability\n"},
      {"no line end", "no line end"},
      {"", ""},  // end of input: empty, for the import to reject
  };
  for (const auto& c : cases) {
    int in[2], prompt[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(prompt), 0);
    // The input is small enough for the pipe's buffer, so writing before anyone reads does not
    // block. Closing the write end afterwards is what gives the reader its end of input.
    ASSERT_EQ(::write(in[1], c.fed.data(), c.fed.size()), static_cast<ssize_t>(c.fed.size()));
    ::close(in[1]);
    auto m = read_mnemonic_from(in[0], prompt[1]);
    ::close(in[0]);
    ::close(prompt[1]);
    // Larger than the 30-byte prompt, so one read takes it whole. With the write end closed, a
    // missing prompt would give an empty string instead of a hang.
    char shown[64] = {};
    const ssize_t n = ::read(prompt[0], shown, sizeof shown);
    ::close(prompt[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->view(), c.expected);
    EXPECT_EQ(std::string(shown, static_cast<std::size_t>(n)), "Enter your recovery mnemonic: ");
  }
}

TEST(Input, LinesAreCappedBeforeTheirLineEnd) {
  struct Case {
    std::string fed;
    std::optional<std::string> line;  // nothing: refused as too long
  };
  const Case cases[] = {
      {"12345678\nmore", "12345678\n"},  // the line end is not counted
      {"12345678", "12345678"},          // nor is end of input
      {"123456789", std::nullopt},      {"123456789\n", std::nullopt}, {"1234\r\n", "1234\r\n"},
  };
  for (const auto& c : cases) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::write(in[1], c.fed.data(), c.fed.size()), static_cast<ssize_t>(c.fed.size()));
    ::close(in[1]);
    // With a limit of 8, "12345678\n" passes although it returns 9 bytes, while "123456789" fails
    // with or without a line end.
    auto line = read_line_fd(in[0], 8);
    ::close(in[0]);
    if (c.line) {
      ASSERT_TRUE(line) << c.fed;
      EXPECT_EQ(line->view(), *c.line);
    } else {
      ASSERT_FALSE(line) << c.fed;
      EXPECT_EQ(line.error().message(), "io error: input line is longer than 8 bytes");
    }
  }

  // Endless input without a line end ends at the limit.
  const int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  // No limit is passed here, so the expected message also pins the default to kMaxSecretLine.
  auto endless = read_line_fd(zero);
  ::close(zero);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(),
            "io error: input line is longer than " + std::to_string(kMaxSecretLine) + " bytes");
}

// Only a terminal echoes the typed line end; after a pipe, end of input or an
// error the cursor still stands behind the prompt.
TEST(Input, MnemonicPromptLineStaysOpenUnlessATerminalEndedIt) {
  ScopedEnv env("QELVO_MNEMONIC", std::nullopt);
  const int sink = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(sink, 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other side can be opened only after grantpt and unlockpt have succeeded.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  struct Case {
    std::string typed;
    bool open;
  };
  // "\x04" is the terminal's end-of-input key at the start of a line.
  for (const Case& c : {Case{"abandon about\n", false}, Case{"\x04", true}}) {
    // Typed ahead of the read: the terminal holds the bytes until a line end or "\x04" releases
    // them.
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool open = !c.open;
    auto m = read_mnemonic_from(terminal, sink, &open);
    ASSERT_TRUE(m);
    EXPECT_EQ(open, c.open) << c.typed;
  }
  ::close(terminal);
  ::close(master);

  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "abandon about\n", 14), 14);
  ::close(in[1]);
  bool open = false;
  ASSERT_TRUE(read_mnemonic_from(in[0], sink, &open));
  ::close(in[0]);
  EXPECT_TRUE(open);

  ScopedEnv given("QELVO_MNEMONIC", "abandon about");
  // The flag is still true from the pipe case, so false here proves that the environment path
  // resets it.
  ASSERT_TRUE(read_mnemonic_from(-1, -1, &open));
  EXPECT_FALSE(open);  // no prompt was shown
  ::close(sink);
}

TEST(Input, MnemonicFromEnvironmentNeedsNoInput) {
  ScopedEnv env("QELVO_MNEMONIC", "  words \n");
  auto m = read_mnemonic_from(-1, -1);  // would fail if it touched either descriptor
  ASSERT_TRUE(m);
  EXPECT_EQ(m->view(), "  words \n");
}

TEST(Input, UnreadableInputIsAnIoError) {
  ScopedEnv env("QELVO_MNEMONIC", std::nullopt);
  const int devnull = ::open("/dev/null", O_WRONLY);
  // Descriptor -1 makes the read fail, while the prompt goes to a working sink, so the error can
  // only come from the input side.
  auto m = read_mnemonic_from(-1, devnull);
  ::close(devnull);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), client::CliError::Kind::Io);
  // rfind with position 0 matches only at the start, leaving the system's own error text
  // unchecked.
  EXPECT_EQ(m.error().message().rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace qelvo::app
