/*
 * Shows a blocking GTK yes/no dialog without needing a running main loop: gtk_dialog_run spins its
 * own until an answer comes.
 */
#include "platform/gtk/confirm_dialog.h"

#include <gtk/gtk.h>

namespace tavrio::platform {
namespace {

class dialogConfirmer : public Confirmer {
 public:
  Result<bool> Confirm(const std::string& title, const std::string& question) override {
    // The question goes through "%s" so that percent signs in it are not read as format
    // directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO,
                                               "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    // The dialog's own loop has ended, so pending events are drained here to let the window
    // disappear.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return answer == GTK_RESPONSE_YES;
  }
};

}  // namespace

std::unique_ptr<Confirmer> NewDialogConfirmer() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<dialogConfirmer>();
}

}  // namespace tavrio::platform
