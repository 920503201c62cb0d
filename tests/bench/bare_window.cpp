// Baseline of the idle benchmark: a bare GTK 3 + WebKitGTK window showing one page, and, when given
// its arguments, the bare poster on a thread of the same process ("talvo-bare-post").
// Usage: talvo_bench_window URL [SERVER_CERT HOST [POST_URL CA_FILE COOKIE BODY_FILE]]

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "bench/bare_poster.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc >= 4) {
    if (GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], nullptr)) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, argv[3]);
      g_object_unref(certificate);
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  if (argc >= 8) {
    std::thread([argv] {
      pthread_setname_np(pthread_self(), "talvo-bare-post");
      talvo::bench::post_every_second(argv[4], argv[5], argv[6], argv[7]);
    }).detach();
  }
  gtk_main();
  return 0;
}
