# shellcheck shell=bash
# The screen lock of examples/payloads/screensaver.yml (the last screensaver
# payload installed: 600 s, locked), as e2euser's session reads it.

screensaver_is() { [ "$(as_user gsettings get "$1" "$2")" = "$3" ]; }
screensaver_write_refused() {
  ! as_user dconf write "$1" "$2" && [ "$(as_user dconf read "$1")" = "$3" ]
}
screensaver_writable() { [ "$(as_user gsettings writable "$1" "$2")" = true ]; }
screensaver_no_value() { [ -z "$(as_user dconf read "$1")" ]; }

screensaver_applied() {
  check "$1: idle-delay is 600" screensaver_is org.gnome.desktop.session idle-delay "uint32 600"
  check "$1: lock-enabled is on" screensaver_is org.gnome.desktop.screensaver lock-enabled true
  check "$1: lock-delay is 0" screensaver_is org.gnome.desktop.screensaver lock-delay "uint32 0"
  check "$1: a user's dconf write of idle-delay is refused" \
    screensaver_write_refused /org/gnome/desktop/session/idle-delay "uint32 0" "uint32 600"
  check "$1: a user's dconf write of lock-enabled is refused" \
    screensaver_write_refused /org/gnome/desktop/screensaver/lock-enabled false true
}

screensaver_removed() {
  check "removed: no system value for idle-delay" screensaver_no_value /org/gnome/desktop/session/idle-delay
  check "removed: no system value for lock-enabled" screensaver_no_value /org/gnome/desktop/screensaver/lock-enabled
  check "removed: idle-delay is writable again" screensaver_writable org.gnome.desktop.session idle-delay
  check "removed: lock-enabled is writable again" screensaver_writable org.gnome.desktop.screensaver lock-enabled
}
