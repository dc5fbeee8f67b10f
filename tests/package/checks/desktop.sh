# shellcheck shell=bash
# The wallpaper of examples/payloads/desktop.yml (the last desktop payload
# installed), as e2euser's session reads it through GSettings, locked.

readonly kDesktopSchema=org.gnome.desktop.background
readonly kDesktopUri="'file:///usr/share/backgrounds/example/company.png'"

desktop_is() { [ "$(as_user gsettings get "$kDesktopSchema" "$1")" = "$2" ]; }
desktop_writable_is() { [ "$(as_user gsettings writable "$kDesktopSchema" picture-uri)" = "$1" ]; }
desktop_write_refused() {
  ! as_user dconf write /org/gnome/desktop/background/picture-uri "'file:///tmp/mine.png'" &&
    desktop_is picture-uri "$kDesktopUri"
}
# A key the profile does not lock stays the user's to change.
desktop_free_key_writable() {
  as_user dconf write /org/gnome/desktop/background/primary-color "'#102030'" &&
    desktop_is primary-color "'#102030'" &&
    as_user dconf reset /org/gnome/desktop/background/primary-color
}
desktop_no_value() { [ -z "$(as_user dconf read /org/gnome/desktop/background/picture-uri)" ]; }
desktop_not_ours() { ! desktop_is picture-uri "$kDesktopUri"; }

desktop_applied() {
  check "$1: picture-uri is the profile's" desktop_is picture-uri "$kDesktopUri"
  check "$1: picture-uri-dark is the profile's" desktop_is picture-uri-dark "$kDesktopUri"
  check "$1: picture-options is zoom" desktop_is picture-options "'zoom'"
  check "$1: gsettings calls picture-uri not writable" desktop_writable_is false
  check "$1: a user's dconf write of picture-uri is refused" desktop_write_refused
  check "$1: an unlocked background key stays writable" desktop_free_key_writable
}

desktop_removed() {
  check "removed: no system value for picture-uri" desktop_no_value
  check "removed: picture-uri is back to the default" desktop_not_ours
  check "removed: picture-uri is writable again" desktop_writable_is true
}
