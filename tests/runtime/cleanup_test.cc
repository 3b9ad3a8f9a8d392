/*
 * Checks the helpers that run cleanup code without letting its failures hide the real outcome:
 * DisposeQuietly, RunQuietly, DisposeQuietlyAsync, ScopeExit and FinallyAsync. Small coroutines
 * write their step to a log and then succeed or fail, while a Reports object collects the errors
 * handed to the sink. Comparing the log with the reports shows what ran, in which order, and
 * whether a failure was thrown, reported or dropped. Two tables of cases cover the combinations of
 * failing body, cleanup and factory.
 */
#include "runtime/cleanup.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

// What a failure was: the text of the std::exception it holds.
std::string TextOf(const std::exception_ptr& error) {
  // An empty text stands for no exception, which lets the case tables write "" for success.
  if (error == nullptr) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Anything not derived from std::exception has no text to read, as with the thrown 7 below.
    return "?";
  }
}

// Records what the cleanup helpers report, in order.
struct Reports {
  std::vector<std::string> texts;
  auto Sink() {
    // The sink points back to this object, so the Reports must outlive each helper that was given
    // it.
    return [this](const std::exception_ptr& error) { texts.push_back(TextOf(error)); };
  }
};

// An Asio awaitable does not start until it is awaited, so the log entry marks when the helper
// awaited it and not when it was created.
asio::awaitable<void> SucceedAsync(std::vector<std::string>* log, std::string step) {
  log->push_back(std::move(step));
  co_return;
}

asio::awaitable<int> AnswerAsync(std::vector<std::string>* log, bool fail) {
  log->push_back("body");
  if (fail) throw IoError("body failed");
  co_return 42;
}

asio::awaitable<void> FailAsync(std::vector<std::string>* log, std::string step) {
  log->push_back(step);
  throw IoError(step + " failed");
  // Never reached, but co_return is what makes this function a coroutine. Without it the throw
  // would happen at the call instead of at the await.
  co_return;
}

asio::awaitable<void> CancelledAsync() {
  throw OperationCanceledError();
  co_return;
}

TEST(DisposeQuietlyTest, RunsTheCallableAndHandsWhatItThrowsToTheSinkOnly) {
  std::vector<std::string> log;
  Reports reports;
  DisposeQuietly([&] { log.push_back("close"); }, reports.Sink());
  // Without a sink the exception is simply dropped, which is why "dispose failed" is missing from
  // the reports below.
  EXPECT_NO_THROW(DisposeQuietly([&] {
    log.push_back("dispose");
    throw IoError("dispose failed");
  }));
  DisposeQuietly([] { throw IoError("flush failed"); }, reports.Sink());
  DisposeQuietly([] { throw 7; }, reports.Sink());  // not a std::exception: reported all the same
  RunQuietly(
      [&] {
        log.push_back("handler");
        throw IoError("handler failed");
      },
      reports.Sink());
  EXPECT_EQ(log, (std::vector<std::string>{"close", "dispose", "handler"}));
  EXPECT_EQ(reports.texts, (std::vector<std::string>{"flush failed", "?", "handler failed"}));
  // A sink that throws must not break the promise either: its own exception is swallowed too.
  auto throwing_sink = [](const std::exception_ptr&) { throw IoError("log is full"); };
  EXPECT_NO_THROW(DisposeQuietly([] { throw IoError("x"); }, throwing_sink));
}

struct DisposeCase {
  const char* name;
  bool factory;         // passed as a factory of the awaitable, not as the awaitable
  bool fails;           // the awaitable throws
  bool factory_throws;  // the factory throws before it returns an awaitable
  std::vector<std::string> log;
  std::vector<std::string> reports;
  friend void PrintTo(const DisposeCase& c, std::ostream* os) { *os << c.name; }
};

class DisposeQuietlyAsyncTest : public ::testing::TestWithParam<DisposeCase> {};

TEST_P(DisposeQuietlyAsyncTest, AwaitsTheCleanupAndNeverThrows) {
  const DisposeCase& c = GetParam();
  auto body = [&c]() -> asio::awaitable<void> {
    std::vector<std::string> log;
    Reports reports;
    if (!c.factory) {
      asio::awaitable<void> cleanup = c.fails ? FailAsync(&log, "dispose") : SucceedAsync(&log, "dispose");
      co_await DisposeQuietlyAsync(std::move(cleanup), reports.Sink());
    } else {
      // A plain function and not a coroutine, so with factory_throws the exception leaves the call
      // itself, before there is anything to await.
      auto make = [&]() -> asio::awaitable<void> {
        if (c.factory_throws) throw InvalidOperationError("no connection");
        return c.fails ? FailAsync(&log, "dispose") : SucceedAsync(&log, "dispose");
      };
      co_await DisposeQuietlyAsync(make, reports.Sink());
    }
    // Reached only if the await returned normally. In the FactoryThrows case it is the sole entry,
    // as the cleanup never began.
    log.push_back("after");
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(reports.texts, c.reports);
  };
  RunSync(body(), 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisposeQuietlyAsyncTest,
    ::testing::Values(DisposeCase{"AwaitableOk", false, false, false, {"dispose", "after"}, {}},
                      DisposeCase{"AwaitableThrows", false, true, false, {"dispose", "after"}, {"dispose failed"}},
                      DisposeCase{"FactoryOk", true, false, false, {"dispose", "after"}, {}},
                      DisposeCase{
                          "FactoryAwaitableThrows", true, true, false, {"dispose", "after"}, {"dispose failed"}},
                      DisposeCase{"FactoryThrows", true, false, true, {"after"}, {"no connection"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures of the types named as template arguments are not swallowed.
TEST(DisposeQuietlyTest, NamedTypesGoOnToTheCallerAndTheRestIsDropped) {
  Reports reports;
  EXPECT_THROW(DisposeQuietly<OperationCanceledError>([] { throw OperationCanceledError(); }, reports.Sink()),
               OperationCanceledError);
  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_THROW((RunQuietly<std::bad_alloc, OperationCanceledError>([] { throw std::bad_alloc(); })), std::bad_alloc);
  // Only the named type passes through; an IoError is still swallowed and reported.
  DisposeQuietly<OperationCanceledError>([] { throw IoError("route gone"); }, reports.Sink());
  auto body = [&]() -> asio::awaitable<void> {
    std::vector<std::string> log;
    bool canceled = false;
    try {
      co_await DisposeQuietlyAsync<OperationCanceledError>([] { return CancelledAsync(); }, reports.Sink());
    } catch (const OperationCanceledError&) {
      canceled = true;
    }
    EXPECT_TRUE(canceled);
    asio::awaitable<void> failing = FailAsync(&log, "delete");
    co_await DisposeQuietlyAsync<OperationCanceledError>(std::move(failing), reports.Sink());
    EXPECT_EQ(log, (std::vector<std::string>{"delete"}));
    // A cleanup with a result (a bounded wait's verdict) is awaited the same way.
    std::vector<std::string> waits;
    co_await DisposeQuietlyAsync(AnswerAsync(&waits, false));
    // The first call above drops its result of 42; this one fails after logging "body", so its
    // error goes to the sink like that of a cleanup without a result.
    co_await DisposeQuietlyAsync([&] { return AnswerAsync(&waits, true); }, reports.Sink());
    EXPECT_EQ(waits, (std::vector<std::string>{"body", "body"}));
  };
  RunSync(body(), 5s);
  // The two cancellations and the bad_alloc reached their callers and so are not reported as well.
  EXPECT_EQ(reports.texts, (std::vector<std::string>{"route gone", "delete failed", "body failed"}));
}

TEST(ScopeExitTest, RunsOnceWhenTheScopeEndsUnlessReleased) {
  std::vector<std::string> log;
  {
    ScopeExit restore([&] { log.push_back("normal"); });
    log.push_back("body");
  }
  try {
    ScopeExit restore([&] { log.push_back("unwound"); });
    // Unwinding destroys restore before the handler starts, so "unwound" comes ahead of "caught"
    // in the log.
    throw IoError("body failed");
  } catch (const IoError&) {
    log.push_back("caught");
  }
  {
    ScopeExit restore([&] { log.push_back("released"); });
    // After Release the end of the scope no longer runs the callable, so "released" never shows up
    // in the log.
    restore.Release();
  }
  Reports reports;
  {
    // The callable runs in a destructor, from which an exception would normally end the program,
    // so its failure goes to the sink.
    ScopeExit restore([] { throw IoError("restore failed"); }, reports.Sink());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"body", "normal", "unwound", "caught"}));
  EXPECT_EQ(reports.texts, (std::vector<std::string>{"restore failed"}));
}

struct FinallyCase {
  const char* name;
  bool body_throws;
  bool cleanup_throws;
  bool async_cleanup;
  std::string thrown;                // what the caller sees thrown, "" for the result
  std::vector<std::string> reports;  // what reaches on_error
  friend void PrintTo(const FinallyCase& c, std::ostream* os) { *os << c.name; }
};

class FinallyAsyncTest : public ::testing::TestWithParam<FinallyCase> {};

TEST_P(FinallyAsyncTest, CleanupRunsAfterTheBodyAndTheBodysOutcomeWins) {
  const FinallyCase& c = GetParam();
  auto body = [&c]() -> asio::awaitable<void> {
    std::vector<std::string> log;
    Reports reports;
    std::exception_ptr thrown;
    int result = 0;
    try {
      // Only created here; "body" is logged once FinallyAsync awaits it.
      asio::awaitable<int> work = AnswerAsync(&log, c.body_throws);
      if (c.async_cleanup) {
        // Returns an awaitable that FinallyAsync has to await, whereas the other branch passes a
        // callable that does its work directly. Both must give the same results.
        auto cleanup = [&]() -> asio::awaitable<void> {
          return c.cleanup_throws ? FailAsync(&log, "cleanup") : SucceedAsync(&log, "cleanup");
        };
        result = co_await FinallyAsync(std::move(work), cleanup, reports.Sink());
      } else {
        auto cleanup = [&] {
          log.push_back("cleanup");
          if (c.cleanup_throws) throw IoError("cleanup failed");
        };
        result = co_await FinallyAsync(std::move(work), cleanup, reports.Sink());
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"body", "cleanup"}));
    EXPECT_EQ(TextOf(thrown), c.thrown);
    // The result keeps its initial 0 whenever something was thrown, even if the body itself had
    // produced 42.
    EXPECT_EQ(result, c.thrown.empty() ? 42 : 0);
    EXPECT_EQ(reports.texts, c.reports);
  };
  RunSync(body(), 5s);
}

// A failing cleanup is thrown to the caller if the body succeeded. If both fail, the caller gets
// "body failed" and the sink gets "cleanup failed", so neither error is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinallyAsyncTest,
    ::testing::Values(FinallyCase{"BodyOkCleanupOk", false, false, true, "", {}},
                      FinallyCase{"BodyOkCleanupThrows", false, true, true, "cleanup failed", {}},
                      FinallyCase{"BodyThrowsCleanupOk", true, false, true, "body failed", {}},
                      FinallyCase{"BodyThrowsCleanupThrows", true, true, true, "body failed", {"cleanup failed"}},
                      FinallyCase{"SyncBodyOkCleanupOk", false, false, false, "", {}},
                      FinallyCase{"SyncBodyOkCleanupThrows", false, true, false, "cleanup failed", {}},
                      FinallyCase{"SyncBodyThrowsCleanupOk", true, false, false, "body failed", {}},
                      FinallyCase{"SyncBodyThrowsCleanupThrows", true, true, false, "body failed", {"cleanup failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A body cancelled while it waits: the cleanup runs (and may itself wait)
// before the cancellation reaches the caller.
TEST(FinallyAsyncTest, CancelledBodyStillRunsTheCleanupThenRethrowsTheCancellation) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Never completed, so the body can end only through the token.
    OneShot<void> never;
    OneShot<void> cleanup_may_end;
    CancellationSource source;
    std::vector<std::string> log;
    auto cleanup = [&]() -> asio::awaitable<void> {
      log.push_back("cleanup started");
      // Holds the cleanup halfway, so the test can see that the caller is still kept waiting.
      co_await cleanup_may_end.WaitAsync();
      log.push_back("cleanup ended");
    };
    auto outcome = Start(executor, FinallyAsync(never.WaitAsync(source.Token()), cleanup));
    co_await Settle();
    // The body is still waiting, so the cleanup must not have started.
    EXPECT_TRUE(log.empty());
    source.Cancel();
    co_await Settle();
    EXPECT_EQ(log, (std::vector<std::string>{"cleanup started"}));
    EXPECT_FALSE(outcome->done);  // the cancellation waits for the cleanup
    cleanup_may_end.TrySetResult();
    co_await Settle();
    EXPECT_EQ(log, (std::vector<std::string>{"cleanup started", "cleanup ended"}));
    EXPECT_TRUE(outcome->FailedWith<OperationCanceledError>());
  };
  RunSync(body(), 5s);
}

TEST(FinallyAsyncTest, VoidBodyGetsTheSameOrder) {
  auto body = []() -> asio::awaitable<void> {
    std::vector<std::string> log;
    asio::awaitable<void> work = SucceedAsync(&log, "body");
    // A body without a result works with either kind of cleanup: a direct callable here, one
    // returning an awaitable below.
    co_await FinallyAsync(std::move(work), [&] { log.push_back("cleanup"); });
    asio::awaitable<void> failing = FailAsync(&log, "body");
    bool threw = false;
    try {
      co_await FinallyAsync(std::move(failing), [&] { return SucceedAsync(&log, "cleanup"); });
    } catch (const IoError&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(log, (std::vector<std::string>{"body", "cleanup", "body", "cleanup"}));
  };
  RunSync(body(), 5s);
}

}  // namespace
}  // namespace morvane::runtime
