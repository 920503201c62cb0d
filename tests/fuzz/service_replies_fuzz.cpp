// The readers of the service's answers (status answer, session probe, capability check) on
// arbitrary bytes, parsed as the client parses an answer. Invariants: what the Parts fix about what
// they read (a command's arguments are always an object; a user id is 1 to 128 bytes; an e-mail at
// most 200 characters), and reading is the same for the value written out and read again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "link/bridge/messages.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  auto answer = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  const ControlReply reply = read_control_reply(*answer);
  if (reply.command) fuzz::require(reply.command->args.is_object(), "a command's arguments are an object");
  const SessionInfo session = read_session_info(*answer);
  if (session.user_id) fuzz::require(!session.user_id->empty() && session.user_id->size() <= 128, "a user id is 1 to 128 bytes");
  fuzz::require(utf8_length(session.email) <= 200, "an e-mail is at most 200 characters");
  const bool accepted = capabilities_accepted(*answer);

  auto again = parse_json(to_json_text(*answer));
  fuzz::require(again.has_value(), "a written answer reads back");
  const ControlReply reply_again = read_control_reply(*again);
  fuzz::require(reply_again.task.has_value() == reply.task.has_value(), "the task reads the same");
  fuzz::require(reply_again.command.has_value() == reply.command.has_value(), "the command reads the same");
  if (reply.task && reply.task->request)
    fuzz::require(reply_again.task->request && to_json_text(reply_again.task->request->args) ==
                                                   to_json_text(reply.task->request->args),
                  "the request's arguments read the same");
  fuzz::require(read_session_info(*again).user_id == session.user_id, "the session reads the same");
  fuzz::require(capabilities_accepted(*again) == accepted, "the capability check reads the same");
  return 0;
}
