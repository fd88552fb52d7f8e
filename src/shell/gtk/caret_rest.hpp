#pragma once
// GTK's own text fields stop blinking their caret once the user has left them alone for the
// desktop's blink timeout (the GtkSettings "gtk-cursor-blink-timeout", 10 s by default) and show it
// steady; WebKitGTK reads whether and how fast to blink from GtkSettings but not that timeout, so a
// focused field in a page blinks for ever, and each blink is a repaint in software (the page's
// window is drawn without compositing). CaretRest brings the desktop's behaviour to the page:
// after the timeout without a key, a click or a focus change it turns blinking off for this
// process (WebKit follows the setting at once and leaves the caret shown), and the next interaction
// gives the user's own setting back. A desktop whose caret does not blink is never touched.
//
// GTK thread only.
#include <cstdint>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace tavrel::shell::gtk {

class CaretRest {
public:
    CaretRest() = default;
    ~CaretRest();
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    // Counts key presses, clicks and focus changes in `window` (a top-level) as interactions.
    void watch(GtkWidget* window);

    // The user acted: blinking as the desktop wants it, and the timeout starts again.
    void note_activity();
    // The timeout has passed (the timer calls this): the caret stops blinking, if it blinked.
    void rest();
    bool resting() const { return resting_; }

private:
    static int timer_fired(void* data);
    void arm();

    // What watch() connected to, each cleared by GTK if the widget goes first.
    std::vector<GtkWidget**> watched_;
    std::int64_t last_activity_us_ = 0;
    unsigned timer_ = 0;
    bool resting_ = false;
};

}  // namespace tavrel::shell::gtk
