/*
 * Runs real child processes to check how programs are found, started, captured, timed out and
 * cancelled, through both the blocking and the coroutine form of the runner. Most scripts go
 * through a shell; those that must be killed write their own pid and that of a background sleep to
 * a file in a temporary folder. After the run has ended the tests read that file and look in /proc
 * to see whether both processes are gone. Helpers turn the outcome of a coroutine into an
 * exception pointer, so that the type of its error can be checked.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "testing/temp_directory.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using runtime::CancellationSource;
using runtime::RunSync;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Throws instead of returning an empty path, so a machine without the tool fails with the tool's
// name and not with a puzzling start error.
fs::path Tool(std::string_view name) {
  std::optional<fs::path> path = FindExecutable(name);
  if (!path) throw std::runtime_error("test tool missing: " + std::string(name));
  return *path;
}

// After -c and the script, the first further argument becomes $0 inside the script. Tests that
// need a file append its path there, which avoids quoting it in the script text.
ProcessStartInfo Shell(std::string script, std::optional<milliseconds> limit = std::nullopt) {
  ProcessStartInfo start;
  start.program = Tool("sh");
  start.arguments = {"-c", std::move(script)};
  start.time_limit = limit;
  return start;
}

// A file that can't be opened reads as empty text, so callers see a missing pid file as one
// without pids.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is taken. In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because a process outside our own children can't be waited for with waitpid. The state is
// tested before the clock, so a process already gone passes even with a limit of zero.
bool EndsWithin(pid_t pid, milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(FindExecutableTest, SearchesAbsoluteFoldersOnly) {
  test::TempDirectory first, second;
  fs::path plain = first / "tool";
  std::ofstream(plain) << "not executable";
  fs::path runnable = second / "tool";
  std::ofstream(runnable) << "#!/bin/sh\n";
  fs::permissions(runnable, fs::perms::owner_all);

  // The search has to pass over a relative folder, an empty entry and a file without execute
  // permission before it reaches the runnable tool in the last folder.
  const std::string path = "relative/dir::" + first.Path().string() + ":" + second.Path().string();
  EXPECT_EQ(FindExecutable("tool", path), runnable);
  EXPECT_EQ(FindExecutable("missing", path), std::nullopt);
  // A name containing a slash is refused, not joined to the folders.
  EXPECT_EQ(FindExecutable("sub/tool", path), std::nullopt);
  EXPECT_EQ(FindExecutable("", path), std::nullopt);
  EXPECT_EQ(FindExecutable("tool", "."), std::nullopt);

  std::optional<fs::path> sh = FindExecutable("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
}

TEST(ProcessRunnerTest, CapturesOutputAndErrorSeparatelyAndFully) {
  // Several MiB on each stream, the first stream written in full before the
  // second: a runner that reads one stream to its end first would deadlock.
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"error first", "yes err | head -c 2097152 >&2; yes out | head -c 3145728"},
      {"output first", "yes out | head -c 3145728; yes err | head -c 2097152 >&2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time limit is only a backstop: a runner that deadlocks fails with a time-out instead of
    // hanging the test.
    ProcessResult result = ProcessRunner::System().Run(Shell(c.script, milliseconds(20'000)));
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.standard_output.size(), 3145728u);
    ASSERT_EQ(result.standard_error.size(), 2097152u);
    // The argument is a set of characters, not a word. Text from the error stream would bring in
    // an e or r, which is not in the set, so mixed streams are caught.
    EXPECT_EQ(result.standard_output.find_first_not_of("out\n"), std::string::npos);
    EXPECT_EQ(result.standard_error.find_first_not_of("er\n"), std::string::npos);
  }
}

TEST(ProcessRunnerTest, ReportsExitCodesAndSignals) {
  for (int code : {0, 1, 3, 255}) {
    ProcessResult result = ProcessRunner::System().Run(Shell("echo out; echo err >&2; exit " + std::to_string(code)));
    EXPECT_EQ(result.exit_code, code);
    EXPECT_FALSE(result.signal.has_value());
    EXPECT_EQ(result.standard_output, "out\n");
    EXPECT_EQ(result.standard_error, "err\n");
  }
  // The shell sends the signal to itself through $$, so it dies by the signal and does not exit
  // normally.
  ProcessResult killed = ProcessRunner::System().Run(Shell("kill -TERM $$"));
  EXPECT_EQ(killed.signal, SIGTERM);
  // A signal death is also given as an exit code in the shell's manner: SIGTERM is 15, so 143.
  EXPECT_EQ(killed.exit_code, 128 + SIGTERM);
}

TEST(ProcessRunnerTest, PassesArgumentsVerbatim) {
  const std::vector<std::string> arguments = {
      "a b",         "'single'",      "\"double\"", ";",           "a; rm -rf /nonexistent",
      "$(id)",       "`id`",          "$HOME",      "*",           "",
      "back\\slash", "名称 虚拟网络", "--",         "line\nbreak", "name=Morvane 虚拟网络入站"};
  ProcessStartInfo start;
  start.program = Tool("printf");
  // printf repeats its format for as many arguments as it gets and ends each with a NUL. An
  // argument can't contain a NUL, so even those with line breaks can be told apart: "a b" and ";"
  // come back as a b, NUL, semicolon, NUL.
  start.arguments = {"%s\\0"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  ProcessResult result = ProcessRunner::System().Run(start);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;

  std::vector<std::string> received;
  std::string_view text = result.standard_output;
  // Each pass takes the text up to the next NUL and then drops it together with the NUL.
  for (size_t nul; (nul = text.find('\0')) != std::string_view::npos; text.remove_prefix(nul + 1)) {
    received.emplace_back(text.substr(0, nul));
  }
  // Anything left here would be output after the last NUL, which no argument accounts for.
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(received, arguments);
}

TEST(ProcessRunnerTest, ProgramThatCannotStartRaisesItsOwnError) {
  test::TempDirectory dir;
  ProcessStartInfo start;

  start.program = dir / "missing";
  EXPECT_THROW(ProcessRunner::System().Run(start), FileNotFoundError);

  start.program = dir / "not-executable";
  std::ofstream(start.program) << "#!/bin/sh\nexit 0\n";
  // The file exists but has no execute bit for anyone, which must be told apart from a missing
  // file.
  fs::permissions(start.program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(ProcessRunner::System().Run(start), AccessDeniedError);

  start.program = "sh";  // a bare name is never looked up in the working folder
  try {
    ProcessRunner::System().Run(start);
    ADD_FAILURE() << "a bare program name was accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "program");
  }
}

TEST(ProcessRunnerTest, TimeLimitKillsTheWholeTree) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The child records its own pid and that of a grandchild in its group.
  // The sleeps outlast any wait of this test, so only the kill ends them.
  const Case cases[] = {
      {"child hangs", "sleep 120 & echo $$ $! > \"$0\"; wait"},
      {"child exits, grandchild keeps the output open", "sleep 120 & echo $$ $! > \"$0\"; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a loaded machine the shell may not get as far as writing its pids
    // before the limit strikes; such a run proves nothing about the tree,
    // so it is run again with a longer limit.
    pid_t child = 0, grandchild = 0;
    // The limit doubles from 300 ms to 19,200 ms at most, as the next step would pass 20,000. A
    // nonzero child pid means both pids were read, which ends the loop.
    for (milliseconds limit(300); child == 0 && limit <= milliseconds(20'000); limit *= 2) {
      SCOPED_TRACE(limit.count());
      test::TempDirectory dir;
      ProcessStartInfo start = Shell(c.script, limit);
      // Becomes $0 in the script, the file the pids are written to.
      start.arguments.push_back((dir / "pids").string());

      auto begin = std::chrono::steady_clock::now();
      try {
        ProcessRunner::System().Run(start);
        ADD_FAILURE() << "no time-out";
      } catch (const TimeoutError& e) {
        // The message must name the limit that was set, such as "300 ms" on the first attempt.
        EXPECT_THAT(e.what(), HasSubstr(std::to_string(limit.count()) + " ms"));
      }
      auto elapsed = std::chrono::steady_clock::now() - begin;
      EXPECT_GE(elapsed, limit);
      // Well short of the sleeps: the limit ended the run, not the tree.
      EXPECT_LT(elapsed, limit + milliseconds(60'000));

      std::istringstream pids(ReadFile(dir / "pids"));
      if (!(pids >> child >> grandchild)) {
        // The first pid may have been read before the second failed. Resetting it keeps the loop
        // going and keeps half a record from passing as a result.
        child = 0;
        continue;
      }
      // The child must have ended by the time the run returns. The grandchild is not ours to reap
      // and may take a moment to disappear, so it is given time.
      EXPECT_TRUE(ProcessEnded(child));
      EXPECT_TRUE(EndsWithin(grandchild, milliseconds(30'000))) << "grandchild " << grandchild << " survived";
    }
    EXPECT_NE(child, 0) << "the shell never wrote its pids";
  }
}

TEST(ProcessRunnerTest, NoDescriptorLeaksIntoTheChild) {
  // Descriptors without close-on-exec, as careless code elsewhere might leave them.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 has no close-on-exec flag either. Its high number catches a runner that
  // closes only the first few descriptors.
  int high = ::dup2(leaked, 200);
  ASSERT_EQ(high, 200);

  ProcessStartInfo start;
  start.program = Tool("ls");
  start.arguments = {"-l", "/proc/self/fd"};
  ProcessResult result = ProcessRunner::System().Run(start);
  ::close(leaked);
  ::close(high);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;

  std::istringstream lines(result.standard_output);
  std::string line;
  std::map<int, std::string> open;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The search starts just before the arrow, whose own first character is a space. In a line
    // ending "3 -> /proc/12/fd" this finds the space before the 3, so the number is cut out
    // between the two.
    size_t number = line.rfind(' ', arrow - 1);
    open[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
  }
  // Checked first because indexing the map with a missing number would add an empty entry instead
  // of failing.
  ASSERT_TRUE(open.count(0) && open.count(1) && open.count(2)) << result.standard_output;
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_THAT(open[1], HasSubstr("pipe:"));
  EXPECT_THAT(open[2], HasSubstr("pipe:"));
  for (const auto& [fd, target] : open) {
    // Only ls's own handle on the folder it lists may be there besides 0-2.
    if (fd > 2) {
      // The listing shows the pid of ls where the argument said self, so the target is matched by
      // pattern.
      EXPECT_THAT(target, ::testing::MatchesRegex("/proc/[0-9]+/fd")) << "fd " << fd;
    }
  }
}

TEST(ProcessRunnerTest, UncapturedOutputGoesToOurOwnStreams) {
  test::TempDirectory dir;
  // Text still buffered for the console would otherwise be written to the file if it were flushed
  // while the descriptor is redirected.
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ProcessStartInfo start = Shell("echo to-console");
  // The child now inherits descriptor 1, which points at the file until it is restored below.
  start.capture_output = false;
  ProcessResult result = ProcessRunner::System().Run(start);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  // Our own output is back in place before the checks, so that a failure message reaches the
  // console and not the file.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(ReadFile(dir / "out"), "to-console\n");
}

// Waits for the awaitable and hands back the error it raised, or nothing.
template <typename T>
std::exception_ptr ErrorOf(asio::awaitable<T> work) {
  try {
    // A result is dropped; only the error matters here.
    RunSync(std::move(work));
  } catch (...) {
    // The pointer keeps the exception alive after the handler ends, so the caller can examine it
    // later.
    return std::current_exception();
  }
  return nullptr;
}

template <typename E>
bool Is(std::exception_ptr error) {
  try {
    // Rethrowing lets the catch clause test the type, so classes derived from E match too. Without
    // an error nothing is thrown and the answer is false.
    if (error) std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A child that records its own pid and a grandchild's in a file, then hangs.
// Long enough for the shell to start and record its pids on a loaded
// machine before the limit ends it.
constexpr milliseconds kHangingTreeLimit{1'500};

// The folder is declared first, so it exists before the constructor puts its path into the
// arguments and is removed last. The start info has no time limit of its own; each test chooses
// what ends the tree.
struct HangingTree {
  test::TempDirectory dir;
  ProcessStartInfo start = Shell("sleep 30 & echo $$ $! > \"$0\"; wait");
  HangingTree() { start.arguments.push_back((dir / "pids").string()); }

  // Call it only after the run has ended. Missing pids fail the test, since a tree that never
  // started would prove nothing about the kill.
  void ExpectAllEnded() {
    std::istringstream pids(ReadFile(dir / "pids"));
    pid_t child = 0, grandchild = 0;
    ASSERT_TRUE(pids >> child >> grandchild) << "the child never ran";
    EXPECT_TRUE(ProcessEnded(child));
    EXPECT_TRUE(EndsWithin(grandchild, milliseconds(30'000))) << "grandchild " << grandchild << " survived";
  }
};

TEST(ProcessRunnerAsyncTest, RunsAndReportsLikeTheBlockingForm) {
  ProcessResult result = RunSync(ProcessRunner::System().RunAsync(Shell("echo out; echo err >&2; exit 7")));
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.standard_output, "out\n");
  EXPECT_EQ(result.standard_error, "err\n");

  ProcessStartInfo missing;
  missing.program = "/nonexistent/program";
  // A failed start surfaces through the awaitable with the same error type as in the blocking
  // form.
  EXPECT_TRUE(Is<FileNotFoundError>(ErrorOf(ProcessRunner::System().RunAsync(missing))));
}

TEST(ProcessRunnerAsyncTest, TimeLimitKillsTheTree) {
  HangingTree tree;
  tree.start.time_limit = kHangingTreeLimit;
  EXPECT_TRUE(Is<TimeoutError>(ErrorOf(ProcessRunner::System().RunAsync(tree.start))));
  tree.ExpectAllEnded();
}

TEST(ProcessRunnerAsyncTest, CallerCancellationKillsTheTree) {
  HangingTree tree;
  // Far above the 1,500 ms after which the source cancels, so the error type shows that the
  // cancellation and not the limit ended the run.
  tree.start.time_limit = milliseconds(20'000);
  CancellationSource source;
  source.CancelAfter(kHangingTreeLimit);
  auto begin = std::chrono::steady_clock::now();
  std::exception_ptr error = ErrorOf(ProcessRunner::System().RunAsync(tree.start, source.Token()));
  EXPECT_TRUE(Is<OperationCanceledError>(error));
  // Well short of both the 20-second limit and the 30-second sleep, so neither of them can have
  // ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5'000));
  tree.ExpectAllEnded();
}

TEST(ProcessRunnerAsyncTest, AlreadyCancelledTokenStartsNothing) {
  test::TempDirectory dir;
  // The file created through $0 is the evidence: had the shell run at all, it would be there
  // afterwards.
  ProcessStartInfo start = Shell("touch \"$0\"");
  start.arguments.push_back((dir / "ran").string());
  CancellationSource source;
  source.Cancel();
  EXPECT_TRUE(Is<OperationCanceledError>(ErrorOf(ProcessRunner::System().RunAsync(start, source.Token()))));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(ProcessRunnerAsyncTest, AsioCancellationOfTheCoroutineKillsTheTree) {
  // RunSync cancels the coroutine through Asio when its own limit passes.
  HangingTree tree;
  // The start info has no limit, so this time-out is raised by RunSync and not by the runner.
  EXPECT_THROW(RunSync(ProcessRunner::System().RunAsync(tree.start), kHangingTreeLimit), TimeoutError);
  tree.ExpectAllEnded();
}

TEST(ProcessRunnerAsyncTest, WaitingChildrenLeaveThePoolFree) {
  // More waiting children than pool threads, while a timer on the pool still
  // fires on time.
  const size_t children = runtime::ThreadPool::Instance().ThreadCount() + 2;
  // The coroutine reads the captured count through this closure, so `body` is kept in a variable
  // that outlives the RunSync call.
  auto body = [children]() -> asio::awaitable<milliseconds> {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the detached coroutines, so the counter lives as long as any of them still needs
    // it.
    auto done = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < children; ++i) {
      asio::co_spawn(
          executor,
          [done]() -> asio::awaitable<void> {
            ProcessResult r = co_await ProcessRunner::System().RunAsync(Shell("sleep 0.5"));
            // A child that fails is not counted. The wait below then never finishes, and the limit
            // given to RunSync fails the test.
            if (r.exit_code == 0) ++*done;
          },
          asio::detached);
    }
    auto begin = std::chrono::steady_clock::now();
    co_await runtime::Delay(milliseconds(20));
    // Measured before waiting for the children, so it covers only the 20 ms delay and however long
    // the pool took to resume it.
    auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    while (*done < children) co_await runtime::Delay(milliseconds(10));
    co_return waited;
  };
  milliseconds waited = RunSync(body(), std::chrono::seconds(10));
  // If each wait held a pool thread, the delay could not resume until a child's 500 ms sleep
  // ended, which is over this bound. The gap above 20 ms allows for a loaded machine.
  EXPECT_LT(waited, milliseconds(400));
}

TEST(ProcessRunnerAsyncTest, BlockingRunRefusesPoolThreads) {
  auto body = []() -> asio::awaitable<void> {
    // The body runs on a pool thread, where a blocking wait would take a thread from other
    // coroutines. The call must be refused even for a command that ends at once.
    EXPECT_THROW(ProcessRunner::System().Run(Shell("true")), InvalidOperationError);
    co_return;
  };
  RunSync(body());
}

}  // namespace
}  // namespace morvane::platform
