/*
 * Checks how the console decides on width, styles and redrawing from a file descriptor and the
 * environment, and how a stream writes to a descriptor. A pipe stands in for output that is not a
 * terminal, and a pseudo-terminal with a chosen width for output that is. Each test sets the
 * variable it depends on through a scoped override, then asks the free functions and, in most
 * tests, a stream built on the same descriptor, which must agree. Tests that need a
 * pseudo-terminal are skipped where none can be opened.
 */
#include "kestrix/pipeline/render/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "test_support.hpp"

namespace kestrix::render {
namespace {

using kestrix::testing::ScopedEnv;

// Owns one file descriptor and closes it on destruction; -1 means it holds none. Copying is
// deleted, which also rules out moving, so no two objects can close the same number.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second reset, or the destructor after a reset, do nothing.
    // Otherwise it could close a descriptor that has since been given the same number.
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

std::unique_ptr<Pipe> open_pipe() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return nullptr;
  // The members are built in place from temporaries, which works although a Descriptor can be
  // neither copied nor moved.
  return std::unique_ptr<Pipe>(new Pipe{Descriptor(fds[0]), Descriptor(fds[1])});
}

// A pseudo-terminal whose terminal side reports `columns`.
struct PseudoTerminal {
  Descriptor controller;
  Descriptor terminal;
};

std::unique_ptr<PseudoTerminal> open_pseudo_terminal(unsigned short columns) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  // Access has to be granted and the lock released before the terminal side can be opened. Until
  // the final return both descriptors are plain numbers, so the failure paths close them by hand.
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    if (controller >= 0) ::close(controller);
    return nullptr;
  }
  int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    ::close(controller);
    return nullptr;
  }
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  ::ioctl(terminal, TIOCSWINSZ, &size);
  return std::unique_ptr<PseudoTerminal>(new PseudoTerminal{Descriptor(controller), Descriptor(terminal)});
}

TEST(Terminal, WidthFromColumnsElseTerminalElse80) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  auto pty = open_pseudo_terminal(132);
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available";
  auto narrow_pty = open_pseudo_terminal(0);  // a terminal that reports no width
  ASSERT_TRUE(narrow_pty);
  struct Case {
    std::optional<std::string> columns;
    std::size_t pipe_width;
    std::size_t terminal_width;
  };
  // COLUMNS counts when it consists of digits alone and is above zero; leading zeros do no harm,
  // and larger numbers are cut to 1000. Otherwise the pipe falls back to 80 and the terminal to
  // its own 132, as with "+90" or "90x".
  const Case cases[] = {
      {std::nullopt, 80, 132},
      {"120", 120, 120},
      {"1", 1, 1},
      {"0", 80, 132},
      {"-3", 80, 132},
      {"+90", 80, 132},
      {" 90", 80, 132},
      {"90x", 80, 132},
      {"", 80, 132},
      {"abc", 80, 132},
      // Rules and panels fill the width, so it is bounded.
      {"1000", 1000, 1000},
      {"1001", 1000, 1000},
      {"100000000", 1000, 1000},
      {"18446744073709551615", 1000, 1000},
      // Past the 64-bit range a number is still above the bound, however long.
      {"18446744073709551616", 1000, 1000},
      {"99999999999999999999999", 1000, 1000},
      {std::string(10'000, '9'), 1000, 1000},
      {"0000000000000000000000120", 120, 120},
      {"00000000000000000000000", 80, 132},
  };
  for (const Case& c : cases) {
    ScopedEnv columns("COLUMNS", c.columns);
    EXPECT_EQ(console_width(pipe->write_end.get()), c.pipe_width) << c.columns.value_or("<unset>");
    EXPECT_EQ(console_width(pty->terminal.get()), c.terminal_width) << c.columns.value_or("<unset>");
    EXPECT_EQ(OutputStream::to_descriptor(pty->terminal.get()).width(), c.terminal_width);
    // No case sets COLUMNS to 80, so a pipe width of 80 marks those where the variable is not
    // used. A terminal reporting 0 columns must then give 80 too.
    if (!c.columns || c.pipe_width == 80) {
      EXPECT_EQ(console_width(narrow_pty->terminal.get()), 80u);
    }
  }
}

TEST(Terminal, AWideTerminalCountsAs1000Columns) {
  // With COLUMNS unset the terminal's own report decides, and it is bounded as well: 65535, the
  // largest value the size field can hold, gives 1000.
  ScopedEnv columns("COLUMNS", std::nullopt);
  for (unsigned short width : {999, 1000, 1001, 65535}) {
    auto pty = open_pseudo_terminal(width);
    if (!pty) GTEST_SKIP() << "no pseudo-terminal available";
    EXPECT_EQ(console_width(pty->terminal.get()), std::min<std::size_t>(width, 1000)) << width;
  }
}

TEST(Terminal, StylesOnlyOnATerminalWithoutNoColor) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  auto pty = open_pseudo_terminal(80);
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available";
  struct Case {
    std::optional<std::string> no_color;
    bool on_terminal;
  };
  // Being set is what matters, not the value: an empty NO_COLOR turns styles off just as "1" does.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", false}, Case{"1", false}}) {
    ScopedEnv no_color("NO_COLOR", c.no_color);
    EXPECT_EQ(styles_allowed(pty->terminal.get()), c.on_terminal) << c.no_color.value_or("<unset>");
    EXPECT_EQ(OutputStream::to_descriptor(pty->terminal.get()).styles(), c.on_terminal);
    EXPECT_FALSE(styles_allowed(pipe->write_end.get()));
  }
}

TEST(Terminal, RedrawsOnlyOnATerminalWhoseTermIsNotDumb) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  auto pty = open_pseudo_terminal(80);
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available";
  struct Case {
    std::optional<std::string> term;
    bool on_terminal;
  };
  // An unset or empty TERM still allows redrawing on a terminal; a pipe refuses it whatever TERM
  // says.
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"xterm-256color", true}, Case{"", true}, Case{"dumb", false}}) {
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(redraws_allowed(pty->terminal.get()), c.on_terminal) << c.term.value_or("<unset>");
    EXPECT_EQ(OutputStream::to_descriptor(pty->terminal.get()).redraws(), c.on_terminal);
    EXPECT_FALSE(redraws_allowed(pipe->write_end.get()));
    EXPECT_FALSE(OutputStream::to_descriptor(pipe->write_end.get()).redraws());
  }
}

TEST(Terminal, DescriptorStreamWritesEverythingAndIgnoresAClosedReader) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  OutputStream stream = OutputStream::to_descriptor(pipe->write_end.get());
  stream.line("one");
  stream.write("two\n");
  std::string text(16, '\0');
  // One read must return both writes, 8 bytes in all, without any flush, so the stream may not
  // hold text back.
  const ssize_t count = ::read(pipe->read_end.get(), text.data(), text.size());
  ASSERT_GT(count, 0);
  text.resize(static_cast<std::size_t>(count));
  EXPECT_EQ(text, "one\ntwo\n");

  // The interpreter ignores SIGPIPE; so does this test, and the write fails quietly.
  struct sigaction ignore {};
  // Keeps the former handling so that it can be put back for the tests that follow.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // Closes the sole read end, so the next write fails with EPIPE. Had SIGPIPE kept its default
  // action, it would end the test process.
  pipe->read_end.reset();
  stream.line("nobody reads this");
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kestrix::render
