# shellcheck shell=bash
# The password policy of examples/payloads/passcode.yml: at least 12
# characters, a new password every 180 days, and 5 wrong passwords lock the
# account for 15 minutes. Checked through the PAM stack as a login sees it,
# through chage and through passwd and pwscore.

readonly passcode_service=e2e-passcode

# Authenticates e2euser with `password` through common-auth.
passcode_login() {
  printf '%s\n' "$1" | pamtester "$passcode_service" e2euser authenticate
}

passcode_locks_out() {
  passcode_login e2e-Pass-1234 || return 1
  local attempt
  for attempt in 1 2 3 4 5; do
    passcode_login "wrong-$attempt" && return 1
  done
  local out
  out=$(passcode_login e2e-Pass-1234 2>&1) && return 1
  grep -q 'locked due to 5 failed logins' <<<"$out"
}

passcode_max_days() {
  LC_ALL=C chage -l "$1" | sed -n 's/^Maximum number of days between password change[[:space:]]*: //p'
}

# A user created now takes the policy's maximum age; the account goes again.
passcode_new_user_gets_max_age() {
  useradd -m e2enew || return 1
  local days
  days=$(passcode_max_days e2enew)
  userdel -r e2enew 2>/dev/null
  test "$days" = 180
}

# passwd run by e2euser refuses a new password of 8 characters each time it
# asks (it asks three times), so the password stays as it was.
passcode_passwd_refuses_short() {
  local out
  out=$(printf 'e2e-Pass-1234\nAb1!cd2@\nAb1!cd2@\nAb1!cd2@\nAb1!cd2@\nAb1!cd2@\nAb1!cd2@\n' |
    as_user passwd 2>&1) && return 1
  grep -q 'shorter than 12 characters' <<<"$out" && passcode_login e2e-Pass-1234
}

passcode_pwscore_refuses_short() {
  local out
  out=$(echo 'Xk4#pQ9!zLw' | pwscore 2>&1) && return 1
  grep -q 'shorter than 12 characters' <<<"$out"
}

# Without cracklib-runtime (a Recommends of libcrack2) pwscore refuses every
# password for want of a dictionary: only the length rule has to be gone.
passcode_pwscore_takes_stock_length() {
  local out
  out=$(echo 'Xk4#pQ9!zLw' | pwscore 2>&1)
  ! grep -q 'shorter than' <<<"$out"
}

# The service stays: it is part of /etc as it was before the first install.
passcode_prepare() {
  printf '@include common-auth\n@include common-account\n' >/etc/pam.d/$passcode_service
}

passcode_applied() {
  local phase=$1
  check "pamtester: 5 wrong passwords lock e2euser out ($phase)" passcode_locks_out
  faillock --user e2euser --reset
  check "chage -l e2euser shows a maximum age of 180 days ($phase)" test "$(passcode_max_days e2euser)" = 180
  check "a new user gets a maximum age of 180 days ($phase)" passcode_new_user_gets_max_age
  check "passwd refuses a password shorter than 12 characters ($phase)" passcode_passwd_refuses_short
  check "pwscore refuses 11 characters ($phase)" passcode_pwscore_refuses_short
}

passcode_removed() {
  local attempt
  for attempt in 1 2 3 4 5; do passcode_login "wrong-$attempt"; done
  check "pamtester: wrong passwords no longer lock e2euser out" passcode_login e2e-Pass-1234
  faillock --user e2euser --reset
  check "chage -l e2euser shows the maximum age it had" test "$(passcode_max_days e2euser)" = 99999
  check "pwscore no longer asks for 12 characters" passcode_pwscore_takes_stock_length
}
