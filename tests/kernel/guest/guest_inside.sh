# What both guests' stage 2 (uml/run-in-uml.sh, vm/run-in-vm.sh) does once
# /proc and /dev are there, sourced inside the guest, which sees the host
# tree at the same paths: the remaining mounts, the modules, then the test.
# The run's vars file has set mods, artifacts, inner_t, envs, RUN and CWD.
# shellcheck shell=bash
# shellcheck disable=SC2154  # those come from the vars file

# guest_mounts HOSTNAME: a fresh sysfs, /run, /dev/pts and /dev/shm, the
# /dev links, the host name and lo up.
guest_mounts() {
    mount -n -t sysfs sysfs /sys
    mount -n -t tmpfs -o mode=755 tmpfs /run
    mkdir -p /dev/pts /dev/shm /run/lock
    mount -n -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
    mount -n -t tmpfs -o mode=1777 tmpfs /dev/shm
    ln -sf /proc/self/fd /dev/fd; ln -sf fd/0 /dev/stdin; ln -sf fd/1 /dev/stdout; ln -sf fd/2 /dev/stderr
    [ -e /dev/ptmx ] || ln -sf pts/ptmx /dev/ptmx
    hostname "$1"
    ip link set lo up 2>/dev/null
}

# host_programs_named MACHINE HANDLER: over the userland of another
# architecture than the host's, an ELF program for the host's machine
# MACHINE (its number in hexadecimal: the host tree's, showing through
# where that userland lacks it) runs HANDLER with its path, which says so
# and names it, in place of failing with "Exec format error".  binfmt_misc
# of this guest's kernel: the host's handlers stay as they are.
host_programs_named() {
    [ -n "$1" ] || return 0
    modprobe binfmt_misc 2>/dev/null
    mount -n -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null
    # A 64-bit little-endian ELF executable or shared object (e_type 2 or
    # 3) of that machine, whatever its ABI byte.
    local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x'"$1"'\x00'
    local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":host-program:M::$magic:$mask:$2:" > /proc/sys/fs/binfmt_misc/register 2>/dev/null ||
        echo "stage2: cannot register the handler that names the host's programs"
}

# load_modules OUT: modprobes every module of $mods, one call for all of
# them (module loading is slow in a guest) and each alone only when that
# fails, to name the one that failed in OUT/modules.log.
load_modules() {
    local m msg modlist=()
    : > "$1/modules.log"
    IFS=, read -r -a modlist <<< "$mods"
    mapfile -t modlist < <(printf '%s\n' "${modlist[@]}" | grep -v '^$')
    if [ ${#modlist[@]} -gt 0 ] && ! modprobe -a "${modlist[@]}" 2>/dev/null; then
        for m in "${modlist[@]}"; do
            msg=$(modprobe "$m" 2>&1) || echo "modprobe $m failed: $msg" >> "$1/modules.log"
        done
    fi
}

# run_test OUT [NAME=VALUE]...: runs the test in a clean environment (plus
# the given variables) with stdin from /dev/null and the time limit,
# keeping its output and status in OUT.
run_test() {
    local out=$1 up rc
    shift
    local testenv=(PATH="$PATH" HOME=/root TERM=dumb LANG=C.UTF-8 USER=root LOGNAME=root IN_GUEST=1 "$@")
    [ -n "$artifacts" ] && testenv+=(GUEST_ARTIFACTS="$artifacts")
    testenv+=("${envs[@]}")
    cd "$CWD" 2>/dev/null || cd /
    read -r up _ < /proc/uptime
    # The host's runner reads this line as "the guest booted"
    # (test_started_line in runner_lib.sh).
    echo "stage2: modules loaded, running test (limit ${inner_t}s), uptime $up"
    timeout -k 5 "$inner_t" env -i "${testenv[@]}" "${RUN[@]}" > "$out/stdout" 2> "$out/stderr" < /dev/null
    rc=$?
    echo "$rc" > "$out/rc"
    read -r up _ < /proc/uptime
    echo "stage2: test exited $rc, uptime $up"
    cd /
}
