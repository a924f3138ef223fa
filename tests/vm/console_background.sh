# Sourced by the interactive shell on tty1: a server started in the
# background under job control, so that it is not in the terminal's
# foreground process group when it gives the terminal back.
( /bin/drapen >/tmp/background.out 2>/tmp/background.err; echo $? >/tmp/background.status ) &
