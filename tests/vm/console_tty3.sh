# The shell on tty3, its controlling terminal, for a server whose terminal
# is hung up under it: the hang-up sends this shell SIGHUP, and it must
# live to record how the server ended.
trap : HUP
/bin/drapen >/tmp/hangup.out 2>/tmp/hangup.err
echo $? >/tmp/hangup.status
