/*
 * Checks RunRegistry's rules. `enter` hands out at most one live registration per id. `cancel_all`
 * and `pause_all` flag only the run controls registered at that moment. `stop_and_wait` closes
 * item admission at once and then waits, up to a timeout, for every outstanding item ticket to be
 * released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/run_registry.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;

TEST(RunRegistry, OneRunPerIdUntilItLeaves) {
  auto runs = RunRegistry::make();
  auto first = runs->enter("m1");
  ASSERT_TRUE(first.has_value());
  // A second `enter` for an id still held returns an empty optional instead of a second
  // registration.
  EXPECT_FALSE(runs->enter("m1").has_value());
  auto other = runs->enter("m2");
  EXPECT_TRUE(other.has_value());
  EXPECT_TRUE(runs->is_running("m1"));
  first.reset();
  EXPECT_FALSE(runs->is_running("m1"));
  // A registration moved on still holds its id, and frees it once.
  auto again = runs->enter("m1");
  ASSERT_TRUE(again.has_value());
  RunRegistration moved = std::move(*again);
  again.reset();
  EXPECT_TRUE(runs->is_running("m1"));
  // Only assigning an empty registration over the moved-to object releases the id; resetting the
  // moved-from optional above left the run in place.
  moved = RunRegistration{};
  EXPECT_FALSE(runs->is_running("m1"));
}

TEST(RunRegistry, CancelAndPauseReachTheRunsRegisteredThen) {
  auto runs = RunRegistry::make();
  auto a = runs->enter("a");
  auto b = runs->enter("b");
  runs->cancel_all();
  runs->pause_all();
  // `c` is entered after both calls, so it must start with clear flags: cancellation and pausing
  // are stored per control, not as registry-wide state.
  auto c = runs->enter("c");
  EXPECT_TRUE(a->control()->cancelled() && a->control()->paused());
  EXPECT_TRUE(b->control()->cancelled() && b->control()->paused());
  // A cancelled control refuses to admit further items.
  EXPECT_FALSE(a->control()->admit_item());
  EXPECT_FALSE(c->control()->cancelled() || c->control()->paused());
  EXPECT_TRUE(c->control()->admit_item());
  // A cancelled run's control outlives its registration without reaching the next run of its id.
  const auto old_control = a->control();
  a.reset();
  auto a_again = runs->enter("a");
  EXPECT_TRUE(old_control->cancelled());
  EXPECT_FALSE(a_again->control()->cancelled());
}

TEST(RunRegistry, QuitStopsAdmissionAndWaitsForItemsInFlight) {
  auto runs = RunRegistry::make();
  auto run = runs->enter("m1");
  auto ticket = run->control()->admit_item();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(runs->items_in_flight(), 1u);
  // The short wait fails while the ticket is held, yet admission stays closed afterwards, both for
  // the existing run and for a run entered later.
  EXPECT_FALSE(runs->stop_and_wait(10ms));  // the item is still under way
  EXPECT_FALSE(run->control()->admit_item());
  EXPECT_FALSE(runs->enter("m2")->control()->admit_item());

  // The long wait runs on another thread so this one can drop the ticket; releasing it must wake
  // the waiter before the 60s limit.
  auto waited = std::async(std::launch::async, [&] { return runs->stop_and_wait(60s); });
  ticket = ItemTicket{};
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(runs->items_in_flight(), 0u);
  EXPECT_TRUE(runs->stop_and_wait(0s));  // nothing under way: no wait
}

}  // namespace
}  // namespace plumeroute
