#pragma once

#include <cstdint>
#include <string>

namespace talvo {

enum class MessageLevel : std::uint8_t { Information = 0, Warning = 1, Error = 2 };

namespace platform {
// A modal message box with one OK button and no owner window, shown on the event loop; blocks the
// calling thread (never the loop's) until the user closes it. The texts are shown as plain text.
void show_message(MessageLevel level, const std::string& title, const std::string& text);
}  // namespace platform

}  // namespace talvo
