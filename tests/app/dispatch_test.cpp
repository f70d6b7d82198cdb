/*
 * Checks what the user sees when a command fails, from a single error message up to a whole run of
 * the program. Output goes to temporary files held by Captured, which the tests read back and
 * compare byte for byte or search. The cases cover the layout of an error line, the wording for
 * exceptions and the replacement of control characters on both routes to the error stream.
 */
#include "app/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qelvo::app {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Both streams of the program, captured in temporary files.
struct Captured {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Captured() {
    std::fclose(out);
    std::fclose(err);
  }
  // The returned Output borrows the two files, so it must not be used after this object is
  // destroyed and has closed them.
  Output io() const {
    Output io;
    io.out = out;
    io.err = err;
    return io;
  }
  static std::string text(std::FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    // The character is kept as an int so that a 0xFF byte is not mistaken for EOF.
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) s.push_back(static_cast<char>(c));
    return s;
  }
};

TEST(Dispatch, AFailureIsOneNeutralisedLineOnAFreshLine) {
  struct Case {
    bool line_open;
    std::string message;
    std::string err;
  };
  const Case cases[] = {
      {false, "incorrect passphrase", "error: incorrect passphrase\n"},
      {true, "io error: input line is longer than 4096 bytes",
       "\nerror: io error: input line is longer than 4096 bytes\n"},
      // Text from a damaged file or an argument cannot end the line or drive the terminal.
      {false, "corrupt vault data: \x1B]0;t\x07\nerror: forged\r",
       "error: corrupt vault data: " + R + "]0;t" + R + R + "error: forged" + R + "\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    Output io = cap.io();
    // With a line still open, such as after a prompt, fail first ends it, hence the leading
    // newline in the second case. Afterwards the flag must be false, or the next error would add a
    // blank line.
    io.err_line_open = c.line_open;
    EXPECT_EQ(fail(io, c.message), 1);
    EXPECT_EQ(Captured::text(cap.err), c.err);
    EXPECT_EQ(Captured::text(cap.out), "");
    EXPECT_FALSE(io.err_line_open);
  }
}

TEST(Dispatch, ExceptionsEscapingALibraryBecomeErrorTexts) {
  struct Case {
    std::exception_ptr thrown;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk on fire")),
       "unexpected failure: disk on fire"},
      {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {std::make_exception_ptr(42), "unexpected failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(exception_text(c.thrown), c.text);
}

// Drives the coroutine to its end on a local io_context and hands back its exit code. If it
// throws, the assertion leaves the handler early and the status stays -1, which no caller expects.
int run_top_level(std::vector<std::string> args, Captured& cap) {
  boost::asio::io_context ctx;
  int status = -1;
  boost::asio::co_spawn(ctx, top_level(std::move(args), cap.io()),
                        [&](std::exception_ptr e, int code) {
                          ASSERT_FALSE(e);
                          status = code;
                        });
  ctx.run();
  return status;
}

TEST(Dispatch, UsageErrorsQuoteArgumentsHarmlessly) {
  Captured cap;
  EXPECT_EQ(run_top_level({"qelvo", "whoami", "\x1B]0;owned\x07\x1B[2J"}, cap), 2);
  const std::string err = Captured::text(cap.err);
  // ESC becomes one replacement character, then BEL and the second ESC give two in a row. The
  // printable rest, "]0;owned" and "[2J", stays readable but no longer acts on the terminal.
  EXPECT_NE(err.find(R + "]0;owned" + R + R + "[2J"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1B'), std::string::npos);
  EXPECT_EQ(err.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace qelvo::app
