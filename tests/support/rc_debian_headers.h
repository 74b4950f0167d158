// Headers of init scripts as Debian 12's packages ship them (copied as
// they are, TABs and trailing blanks included), for the tests of the
// runner's header parser and graph.
#pragma once

namespace debian_headers {

// Two names stand on one Provides line, so a lookup of either networking or ifupdown has to lead
// to this one script. Its start list mixes a $ facility with plain script names, and no header
// here provides mountkernfs or urandom.
inline constexpr char networking[] =
    "#!/bin/sh -e\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          networking ifupdown\n"
    "# Required-Start:    mountkernfs $local_fs urandom\n"
    "# Required-Stop:     $local_fs\n"
    "# Default-Start:     S\n"
    "# Default-Stop:      0 6\n"
    "# Short-Description: Raise network interfaces.\n"
    "# Description:       Prepare /run/network directory, ifstate file and raise network interfaces, or take them down.\n"
    "### END INIT INFO\n";

// Ordinary comment lines come before the BEGIN marker, so the block does not start right after the
// interpreter line. Default-Stop ends at its colon: an empty list, not an absent field. The
// Description runs over four lines, two of them ending in a blank that must stay for the text to
// match the packaged script.
inline constexpr char cron[] =
    "#!/bin/sh\n"
    "# Start/stop the cron daemon.\n"
    "#\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          cron\n"
    "# Required-Start:    $remote_fs $syslog $time\n"
    "# Required-Stop:     $remote_fs $syslog $time\n"
    "# Should-Start:      $network $named slapd autofs ypbind nscd nslcd winbind sssd\n"
    "# Should-Stop:       $network $named slapd autofs ypbind nscd nslcd winbind sssd\n"
    "# Default-Start:     2 3 4 5\n"
    "# Default-Stop:\n"
    "# Short-Description: Regular background program processing daemon\n"
    "# Description:       cron is a standard UNIX program that runs user-specified \n"
    "#                    programs at periodic scheduled times. vixie cron adds a \n"
    "#                    number of features to the basic UNIX cron, including better\n"
    "#                    security and more powerful configuration options.\n"
    "### END INIT INFO\n";

// X-Start-Before turns the edge round: procps goes ahead of $network instead of after it.
// Should-Start names udev, which a header below provides, so a graph holding both starts udev
// first; module-init-tools has no provider here.
inline constexpr char procps[] =
    "#! /bin/sh\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          procps\n"
    "# Required-Start:    mountkernfs $local_fs\n"
    "# Required-Stop:\n"
    "# Should-Start:      udev module-init-tools\n"
    "# X-Start-Before:    $network\n"
    "# Default-Start:     S\n"
    "# Default-Stop:\n"
    "# Short-Description: Configure kernel parameters at boottime\n"
    "# Description:  Loads kernel parameters that are specified in /etc/sysctl.conf\n"
    "### END INIT INFO\n";

// The separator after "Provides:" is a TAB followed by two blanks, so splitting on blanks alone
// would leave the TAB in the name. An empty line also precedes the block.
inline constexpr char nginx[] =
    "#!/bin/sh\n"
    "\n"
    "### BEGIN INIT INFO\n"
    "# Provides:\t  nginx\n"
    "# Required-Start:    $local_fs $remote_fs $network $syslog $named\n"
    "# Required-Stop:     $local_fs $remote_fs $network $syslog $named\n"
    "# Default-Start:     2 3 4 5\n"
    "# Default-Stop:      0 1 6\n"
    "# Short-Description: starts the nginx web server\n"
    "# Description:       starts nginx using start-stop-daemon\n"
    "### END INIT INFO\n";

// The start list is empty while the stop side names mountdevsubfs and umountfs, so the two
// directions have different edges. There is no Description field.
inline constexpr char hwclock[] =
    "#!/bin/sh\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          hwclock\n"
    "# Required-Start:\n"
    "# Required-Stop:     mountdevsubfs\n"
    "# Should-Stop:       umountfs\n"
    "# Default-Start:     S\n"
    "# Default-Stop:      0 6\n"
    "# Short-Description: Save system clock to hardware on shutdown.\n"
    "### END INIT INFO\n";

// Required-Start and Required-Stop hold only trailing blanks, whereas Should-Stop ends at the
// colon; both spellings are empty lists. Trimming the blanks here would lose the first case.
inline constexpr char kmod[] =
    "#!/bin/sh -e\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          kmod\n"
    "# Required-Start:    \n"
    "# Required-Stop:     \n"
    "# Should-Start:      checkroot\n"
    "# Should-Stop:\n"
    "# Default-Start:     S\n"
    "# Default-Stop:\n"
    "# Short-Description: Load the modules listed in /etc/modules.\n"
    "# Description:       Load the modules listed in /etc/modules.\n"
    "### END INIT INFO\n";

// Start and stop depend on different scripts, mountkernfs and umountroot, so neither list can be
// derived from the other.
inline constexpr char udev[] =
    "#!/bin/sh -e\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          udev\n"
    "# Required-Start:    mountkernfs\n"
    "# Required-Stop:     umountroot\n"
    "# Default-Start:     S\n"
    "# Default-Stop:      0 6\n"
    "# Short-Description: Start systemd-udevd, populate /dev and load drivers.\n"
    "### END INIT INFO\n";

// Required-Start holds facilities only, with no plain script name to resolve directly.
inline constexpr char dbus[] =
    "#!/bin/sh\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          dbus\n"
    "# Required-Start:    $remote_fs $syslog\n"
    "# Required-Stop:     $remote_fs $syslog\n"
    "# Default-Start:     2 3 4 5\n"
    "# Default-Stop:\n"
    "# Short-Description: D-Bus systemwide message bus\n"
    "# Description:       D-Bus is a simple interprocess messaging system, used\n"
    "#                    for sending messages between applications.\n"
    "### END INIT INFO\n";

// Needs the same three facilities as cron, listed in another order, but stops in 0 1 6 where
// cron's stop list is empty. The last Description line is the single word "scheduler", which is
// text and not a field.
inline constexpr char atd[] =
    "#! /bin/sh\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          atd\n"
    "# Required-Start:    $syslog $time $remote_fs\n"
    "# Required-Stop:     $syslog $time $remote_fs\n"
    "# Default-Start:     2 3 4 5\n"
    "# Default-Stop:      0 1 6\n"
    "# Short-Description: Deferred execution scheduler\n"
    "# Description:       Debian init script for the atd deferred executions\n"
    "#                    scheduler\n"
    "### END INIT INFO\n";

}  // namespace debian_headers
