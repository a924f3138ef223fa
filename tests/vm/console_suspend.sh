# Sourced by the interactive shell on tty1: a server in the foreground
# under job control, as a user starts it at the prompt, for Ctrl-Z.
/bin/drapen >/tmp/suspend.out 2>/tmp/suspend.err
echo $? >/tmp/suspend.status
