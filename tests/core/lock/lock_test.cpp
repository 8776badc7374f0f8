#include "core/lock/lock.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace locktest {
// Stands in for the store document, which names itself in the poisoned-lock record.
struct Document {
  std::string state = "vierge";
  std::vector<int> items;
  int counter = 0;
};
struct Plain {
  int value = 0;
};
}  // namespace locktest

template <>
struct core::LockTypeName<locktest::Document> {
  static std::string_view value() { return "vexil_client_lib::store::AppStore"; }
};

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr const char* kStoreRecord = "[lock] verrou empoisonne sur vexil_client_lib::store::AppStore : reprise de l'etat";

// Fails while holding the lock, after changing part of the value; the failure is caught outside the guard.
template <class T, class F>
void fail_while_holding(core::Guarded<T>& guarded, F&& half_update) {
  try {
    auto g = core::lock_or_recover(guarded);
    half_update(*g);
    throw std::runtime_error("panne en cours de mise a jour");
  } catch (const std::runtime_error&) {
  }
}

TEST(LockOrRecover, NeverPoisonedLockLogsNothingAndSerialisesHolders) {
  testsupport::LogCapture logs;
  core::Guarded<locktest::Document> doc;

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = core::lock_or_recover(doc);
        const int seen = g->counter;  // a non-atomic read-modify-write: lost updates show missing exclusion
        g->counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();

  // Exceptions that never unwind through a held guard do not poison: caught inside the guard's scope, or a
  // lock taken and released inside a handler (the exception is handled there, not unwinding).
  {
    auto g = core::lock_or_recover(doc);
    try {
      throw std::runtime_error("interne");
    } catch (const std::runtime_error&) {
      g->state = "interne";
    }
  }
  try {
    throw std::runtime_error("dehors");
  } catch (const std::runtime_error&) {
    auto g = core::lock_or_recover(doc);
    g->state = "dans le handler";
  }

  EXPECT_FALSE(doc.poisoned());
  EXPECT_EQ(core::lock_or_recover(doc)->counter, kThreads * kRounds);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(LockOrRecover, PoisonedLockIsReportedOncePerAcquisitionAndKeepsTheStateAsLeft) {
  testsupport::LogCapture logs;
  core::Guarded<locktest::Document> doc;

  std::thread failing([&] {
    fail_while_holding(doc, [](locktest::Document& d) {
      d.state = "a moitie";
      d.items = {1, 2};
    });
  });
  failing.join();
  ASSERT_TRUE(doc.poisoned());
  EXPECT_THAT(logs.lines(), IsEmpty()) << "poisoning itself writes nothing";

  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::vector<int> first_seen_counts(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = core::lock_or_recover(doc);
        ASSERT_EQ(g->state, "a moitie");  // nothing repaired or reset
        if (i == 0) first_seen_counts[static_cast<std::size_t>(t)] = static_cast<int>(g->items.size());
        g->items.push_back(t);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_TRUE(doc.poisoned()) << "the mark is never cleared";
  const auto lines = logs.lines();
  const auto messages = logs.messages();
  EXPECT_THAT(messages, SizeIs(kThreads * kRounds));
  EXPECT_THAT(messages, Each(std::string(kStoreRecord)));
  EXPECT_THAT(lines, Each(HasSubstr("] [ERROR] [lock] verrou empoisonne sur vexil_client_lib::store::AppStore")));

  auto g = core::lock_or_recover(doc);
  EXPECT_EQ(g->items.size(), 2u + kThreads * kRounds);
  EXPECT_EQ(g->items[0], 1);
  EXPECT_EQ(g->items[1], 2);
  for (int seen : first_seen_counts) EXPECT_GE(seen, 2);
  EXPECT_THAT(logs.messages(), SizeIs(kThreads * kRounds + 1));
}

// Takes (and releases) the lock from its destructor, i.e. while the thread may already be unwinding.
struct TakesLockWhenDestroyed {
  core::Guarded<locktest::Plain>& guarded;
  bool throw_new_failure_while_holding = false;
  ~TakesLockWhenDestroyed() {
    try {
      auto g = core::lock_or_recover(guarded);
      g->value = 42;
      if (throw_new_failure_while_holding) throw std::logic_error("nouvelle panne");
    } catch (const std::logic_error&) {
    }
  }
};

TEST(LockOrRecover, AlreadyUnwindingTakerDoesNotPoisonButANewFailureDoes) {
  testsupport::LogCapture logs;

  core::Guarded<locktest::Plain> calm;
  std::thread([&] {
    try {
      TakesLockWhenDestroyed taker{calm};
      throw std::runtime_error("panne ailleurs");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_FALSE(calm.poisoned());
  EXPECT_EQ(core::lock_or_recover(calm)->value, 42);
  EXPECT_THAT(logs.lines(), IsEmpty());

  // Same unwinding taker, but a failure of its own passes through the guard: that one poisons.
  core::Guarded<locktest::Plain> hit;
  std::thread([&] {
    try {
      TakesLockWhenDestroyed taker{hit, true};
      throw std::runtime_error("panne ailleurs");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(hit.poisoned());
  EXPECT_EQ(core::lock_or_recover(hit)->value, 42);
  EXPECT_THAT(logs.messages(), SizeIs(1));
}

TEST(LockOrRecover, MovedGuardKeepsTheLockAndStillPoisonsOnFailure) {
  core::Guarded<locktest::Plain> a;
  core::Guarded<locktest::Plain> b;

  auto take = [](core::Guarded<locktest::Plain>& g) { return core::lock_or_recover(g); };
  {
    auto ga = take(a);  // returned from a function: still held
    auto gb = core::lock_or_recover(b);
    ga->value = 1;
    ga = std::move(gb);  // releases a, now holds b
    ga->value = 2;
    // `a` is free again: another thread gets it while `b` is still held here.
    auto other = std::async(std::launch::async, [&] { return core::lock_or_recover(a)->value; });
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "move assignment did not release the lock";
    EXPECT_EQ(other.get(), 1);
  }
  EXPECT_EQ(core::lock_or_recover(b)->value, 2);

  try {
    auto held = core::lock_or_recover(a);
    auto moved = std::move(held);
    throw std::runtime_error("panne");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(a.poisoned());
  EXPECT_FALSE(b.poisoned());
}

namespace named {
struct Thing {};
}  // namespace named

TEST(LockTypeName, DefaultIsTheDemangledQualifiedNameStableAcrossCalls) {
  EXPECT_EQ(core::LockTypeName<bool>::value(), "bool");
  EXPECT_EQ(core::LockTypeName<named::Thing>::value(), "(anonymous namespace)::named::Thing");
  EXPECT_EQ(core::LockTypeName<locktest::Plain>::value(), "locktest::Plain");
  const auto optional_bytes = core::LockTypeName<std::optional<std::vector<std::uint8_t>>>::value();
  EXPECT_THAT(std::string(optional_bytes), ::testing::StartsWith("std::optional<std::vector<unsigned char"));
  EXPECT_EQ(optional_bytes.data(), core::LockTypeName<std::optional<std::vector<std::uint8_t>>>::value().data());

  // The record uses the same name for an unspecialised type.
  testsupport::LogCapture logs;
  core::Guarded<bool> flag(false);
  fail_while_holding(flag, [](bool& f) { f = true; });
  EXPECT_TRUE(*core::lock_or_recover(flag));
  EXPECT_TRUE(*core::lock_or_recover(flag));
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("[lock] verrou empoisonne sur bool : reprise de l'etat",
                                                      "[lock] verrou empoisonne sur bool : reprise de l'etat"));
}

}  // namespace
