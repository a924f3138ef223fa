# The shell on tty1, tty1 being its controlling terminal as at a login:
# runs the servers one after the other, each once the guest says go, and
# then reads what tty1 has queued meanwhile, as the user's shell would
# once the server has ended.
run() {
    name=$1
    shift
    while [ ! -e "/tmp/go.$name" ]; do sleep 0.1; done
    /bin/drapen "$@" >"/tmp/$name.out" 2>"/tmp/$name.err"
    echo $? >"/tmp/$name.status"
}

run frames --frames 3
run sigterm
run sigint
run sighup
run sigquit
run sigkill
run broken
run held
run main
PS1='ready> ' exec /bin/sh -i
