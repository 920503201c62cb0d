#pragma once

// How a message level looks in a toolkit dialog: its message type and its icon.

#include <gtk/gtk.h>

#include "platform/message_box.hpp"

namespace talvo::platform {

inline GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::Warning: return GTK_MESSAGE_WARNING;
    case MessageLevel::Error: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

// The themed icon of each level: information, warning, error.
inline const char* level_icon_name(MessageLevel level) {
  switch (level) {
    case MessageLevel::Warning: return "dialog-warning";
    case MessageLevel::Error: return "dialog-error";
    default: return "dialog-information";
  }
}

// GTK 3 no longer draws the icon of a message dialog's type by itself: the dialog is given it as its
// image.
inline void show_level_icon(GtkWidget* dialog, MessageLevel level) {
  GtkWidget* image = gtk_image_new_from_icon_name(level_icon_name(level), GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
}

}  // namespace talvo::platform
