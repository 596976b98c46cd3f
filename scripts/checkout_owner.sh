# shellcheck shell=bash
# Sourced by the scripts that build inside the checkout and are run with
# sudo (scripts/test.sh, scripts/demo.sh): what they build there belongs,
# once they end, to whoever owns the checkout, not to root.
#
#   give_to_checkout_owner TOP DIR...
#
# When run as root and TOP (the checkout) belongs to another user, hands
# every DIR below TOP that exists (a build tree) back to TOP's owner and
# group; a DIR elsewhere is left as it is.
# Symbolic links are changed themselves, never followed, so nothing outside
# the tree changes hands.  Nothing happens for a checkout root owns.
give_to_checkout_owner() {
    local top=$1 owner dir
    shift
    [ "$(id -u)" = 0 ] || return 0
    owner=$(stat -c %u:%g -- "$top") || return 0
    [ "${owner%%:*}" != 0 ] || return 0
    for dir in "$@"; do
        case $dir in "$top"/?*) ;; *) continue ;; esac
        if [ -d "$dir" ] && [ ! -L "$dir" ]; then
            chown -R -P -h -- "$owner" "$dir" ||
                echo "cannot hand $dir back to the checkout's owner: sudo chown -R $owner $dir" >&2
        fi
    done
}
