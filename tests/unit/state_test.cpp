#include <gtest/gtest.h>

#include <thread>

#include "core/app_handle.hpp"
#include "core/state.hpp"

namespace talvo {
namespace {

State test_state() { return new_state(nullptr, nullptr, "https://talvo.test"); }

TEST(State, StartsWithEverySlotAtItsInitialValue) {
  State state = test_state();
  EXPECT_FALSE(state.terminal_approval->get());
  EXPECT_FALSE(state.current_mission->get());
  EXPECT_FALSE(state.authorised_folder->get());
  EXPECT_FALSE(state.node_worker->with([](const auto& worker) { return worker.has_value(); }));
  EXPECT_TRUE(state.jobs->get().empty());
  EXPECT_EQ(state.availability->get(), Availability{});
  EXPECT_EQ(state.availability->get().idleMinutes, 60u);
  EXPECT_EQ(state.availability->get().mode, "always");
  EXPECT_FALSE(state.grant->get());
  EXPECT_EQ(state.active_ms->get(), 0u);
  EXPECT_FALSE(state.session_id->get());
  EXPECT_EQ(state.base_url, "https://talvo.test");
  EXPECT_FALSE(state.signed_in->get());
  EXPECT_FALSE(state.capabilities_ok->get());
  EXPECT_FALSE(state.control_enabled->get());
  EXPECT_EQ(state.account_id->get(), "");
  EXPECT_EQ(state.account_email->get(), "");
  EXPECT_FALSE(state.privileged_account->get());
  EXPECT_TRUE(state.background_commands->with([](const auto& commands) { return commands.empty(); }));
  EXPECT_EQ(state.pc_command_count->get(), 0u);
  EXPECT_EQ(state.whole_pc_minutes->get(), 60u);
}

TEST(State, EachStartDrawsANewConnectionId) {
  State first = test_state();
  State second = test_state();
  EXPECT_EQ(first.connection_id.size(), 36u);
  EXPECT_EQ(second.connection_id.size(), 36u);
  EXPECT_EQ(first.connection_id[14], '4');
  EXPECT_NE(first.connection_id, second.connection_id);
}

TEST(State, CopiesShareEverySlot) {
  State state = test_state();
  State copy = clone_state(state);
  EXPECT_EQ(copy.connection_id, state.connection_id);
  EXPECT_EQ(copy.base_url, state.base_url);

  std::thread watcher([copy] {
    copy.signed_in->set(true);
    copy.account_id->set("acc-1");
    copy.whole_pc_minutes->set(480);
    copy.session_id->set(std::string("s-1"));
    copy.grant->set(Grant{});
    copy.terminal_approval->set(TerminalApproval{"m", "s-1"});
    copy.jobs->with([](std::vector<JobHandle>& jobs) { jobs.push_back(nullptr); });
  });
  watcher.join();

  EXPECT_TRUE(state.signed_in->get());
  EXPECT_EQ(state.account_id->get(), "acc-1");
  EXPECT_EQ(state.whole_pc_minutes->get(), 480u);
  EXPECT_EQ(state.session_id->get(), "s-1");
  EXPECT_TRUE(state.grant->get().has_value());
  EXPECT_EQ(state.terminal_approval->get(), (TerminalApproval{"m", "s-1"}));
  EXPECT_EQ(state.jobs->get().size(), 1u);
  // A second start shares nothing with the first.
  EXPECT_FALSE(test_state().signed_in->get());
}

TEST(State, TheApplicationHandleSlotStartsEmpty) {
  AppHandleSlot slot = new_app_handle_slot();
  AppHandleSlot seen_by_watcher = slot;
  EXPECT_FALSE(seen_by_watcher->get().has_value());
}

}  // namespace
}  // namespace talvo
