# shellcheck shell=sh
# Settings that init scripts read, sourced by them. VERBOSE is "yes" or
# "no": how much the scripts say on the console. It is, in this order of
# precedence:
#   - the value in the environment, when the caller set one;
#   - "no" when the kernel command line has the word "quiet" (a quiet
#     boot stays quiet);
#   - the administrator's setting in /etc/default/rcS, which is sourced as
#     the scripts expect (it may set other variables they read);
#   - "no".
# Anything but "yes" counts as "no".

_lsb_verbose=${VERBOSE:-}
# shellcheck source=/dev/null
[ -r /etc/default/rcS ] && . /etc/default/rcS
if [ -z "$_lsb_verbose" ]; then
    _lsb_verbose=${VERBOSE:-no}
    if [ -r /proc/cmdline ]; then
        read -r _lsb_cmdline </proc/cmdline || true
        case " $_lsb_cmdline " in
            *' quiet '*) _lsb_verbose=no ;;
        esac
        unset _lsb_cmdline
    fi
fi
case $_lsb_verbose in
    yes) VERBOSE=yes ;;
    *) VERBOSE=no ;;
esac
unset _lsb_verbose
